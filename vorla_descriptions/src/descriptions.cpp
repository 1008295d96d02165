/*
 * Reads album JSON into an AlbumDescription through a tree of decoders, one for each record, which
 * album_decoder builds once and both public readers share. read_album_description runs that tree
 * over the text. skipped_keys asks the same tree for its shape and walks the whole text against
 * it, so what it reports as skipped follows what the reader selects. Conditions have their own
 * decoder because the type of their value depends on a tag that may come later. The playback rule
 * stays plain text during the read, and LoopPlayBack::from interprets it in a separate call.
 */
#include "vorla_descriptions/descriptions.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/logging.hpp"

namespace vorla_descriptions {
namespace {

constexpr std::string_view kTarget = "vorla_descriptions::descriptions";

// Unsigned decimal with an optional leading '+', nothing else; the error texts are the ones the
// album tools print for a bad playback rule.
std::expected<std::uint64_t, std::string> parse_unsigned_decimal(std::string_view text) {
  // Empty text and a lone "+" are told apart: the first has its own message, the second counts as
  // a bad digit. Only one sign is removed, so "++1" and "-1" fail in the digit loop.
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  // Left to right, the first fault wins: "99999999999999999999x" is too large, "1x" is a bad digit.
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 gives a limit of 1844674407370955161 and passes, making exactly
    // the 64-bit maximum 18446744073709551615; digit 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}

namespace json = support::json;
using json::Context;
using json::Node;

// A description names an enumeration's variants as its table does, in the table's order (which
// the unknown-variant message lists).
template <typename E, std::size_t N>
json::Enumeration<E> enumeration(const support::EnumTable<E, N>& table) {
  json::Enumeration<E> decoder;
  // Only the name and the value are copied; the table's integer code is not handed to the decoder.
  // Reordering a table therefore changes the text of the error message.
  for (const auto& entry : table.entries) decoder.variants.entries.emplace_back(entry.name, entry.value);
  return decoder;
}

// The same with names added later, which are read but not listed in the unknown-variant message.
template <typename E, std::size_t N, std::size_t M>
json::Enumeration<E> enumeration(const support::EnumTable<E, N>& table, const support::EnumTable<E, M>& extended) {
  json::Enumeration<E> decoder = enumeration(table);
  // Starts from the plain decoder, so the listed names keep their order and the later ones go to a
  // separate list.
  for (const auto& entry : extended.entries) decoder.variants.unlisted.emplace_back(entry.name, entry.value);
  return decoder;
}

// These are constructed during static initialisation and copied into the records when
// album_decoder is first called, so no description may be read from another file's static
// initialiser, which could run before them.
const json::Enumeration<TrackType> kTrackType = enumeration(TRACK_TYPES);
const json::Enumeration<Sensor> kSensor = enumeration(SENSORS, EXTENDED_SENSORS);
const json::Enumeration<PlugInId> kPlugInId = enumeration(PLUG_IN_IDS, EXTENDED_PLUG_IN_IDS);
const json::Enumeration<CurveType> kCurveType = enumeration(CURVE_TYPES);
const json::Enumeration<FadeDirection> kFadeDirection = enumeration(FADE_DIRECTIONS);

// A condition is {"type": name, "value": content} with the keys in either order, or the array
// [name, content].
class ConditionDecoder {
 public:
  // The tag is a leaf; the content is kept whole, since what it must be is only known from the
  // tag, which may come after it. Other keys are dropped; the array form keeps one element past
  // its two, to point at it.
  json::Shape::Ptr shape() const {
    // The first argument covers the object form and the second the array form. The limit of 3 is
    // the name, the content and the one surplus element that from_array needs to see in order to
    // reject it.
    return json::Shape::select({{"type", json::Shape::leaf()}, {"value", json::Shape::whole()}},
                               {json::Shape::leaf(), json::Shape::whole()}, json::Shape::leaf(), 3);
  }

  // Both written forms end in tag and content, so they accept the same names and the same value
  // types; a string, number or other kind is refused here.
  json::Result<Condition> operator()(const Context& context, const Node& node) const {
    if (node.kind == Node::Kind::Object) return from_object(context, node);
    if (node.kind == Node::Kind::Array) return from_array(context, node);
    return std::unexpected(context.invalid_type(node, kExpected));
  }

 private:
  static constexpr std::string_view kExpected = "adjacently tagged enum Condition";
  using Variant = ConditionKind;

  // Turns the name into a kind. The variants are built on the first call and reused afterwards. An
  // unknown name is reported at the end of the string, together with the list of accepted names.
  static json::Result<Variant> tag(const Context& context, const Node& node) {
    static const json::Variants<Variant> variants = enumeration(CONDITION_KINDS).variants;
    if (node.kind != Node::Kind::String) return std::unexpected(context.invalid_type(node, "variant identifier"));
    const std::string_view text = context.string(node);
    if (const Variant* found = variants.find(text)) return *found;
    return std::unexpected(context.unknown_variant(text, node.end, variants.names()));
  }

  // Decodes the value once the kind is known. GeoLocationId takes a list of signed integers of any
  // length, so [3, -7] becomes ids 3 and -7. The other kinds take exactly two floats, so [1.5, 4]
  // with Velocity becomes the range 1.5 to 4. The order of the two floats is not checked here.
  static json::Result<Condition> content(const Context& context, Variant variant, const Node& node) {
    static const json::FixedArray<json::Float32, 2> range{};
    static const json::Sequence<json::Integer<std::int64_t>> ids{};
    if (variant == Variant::GeoLocationId) {
      auto value = ids(context, node);
      if (!value) return std::unexpected(std::move(value.error()));
      return condition::GeoLocationId{std::move(*value)};
    }
    auto value = range(context, node);
    if (!value) return std::unexpected(std::move(value.error()));
    switch (variant) {
      case Variant::Velocity: return condition::Velocity{*value};
      case Variant::Acceleration: return condition::Acceleration{*value};
      // Loops is the only kind left at this point, since GeoLocationId returned above. A new kind
      // of condition would land here as Loops unless it gets its own case.
      default: return condition::Loops{*value};
    }
  }

  // Accepts the keys in either order in one pass. If "type" comes first, the value is decoded as
  // it is met; if "value" comes first, its node is remembered and decoded when the tag arrives.
  static json::Result<Condition> from_object(const Context& context, const Node& node) {
    std::optional<Variant> variant;
    std::optional<Condition> result;
    const Node* early_content = nullptr;  // "value" written before "type"
    // Kept apart from `result`, which is still empty after a value that came before its tag;
    // testing `result` would let a second "value" through in that case.
    bool content_seen = false;
    for (const json::Member member : context.members(node)) {
      const bool is_tag = member.key == "type";
      const bool is_content = member.key == "value";
      // Duplicates are tested before the missing value, so text that stops right after a repeated
      // key is reported as a duplicate rather than as unfinished.
      if (is_tag && variant) return std::unexpected(context.duplicate_field(member, "type"));
      if (is_content && content_seen) return std::unexpected(context.duplicate_field(member, "value"));
      if (!member.has_value) return std::unexpected(context.unfinished());
      if (is_tag) {
        auto found = tag(context, *member.value);
        if (!found) return std::unexpected(std::move(found.error()));
        variant = *found;
        // For {"value": [1], "type": "Velocity"} the one-element range is found wrong only now.
        // The message is kept, but its position moves from the array to the end of "Velocity".
        if (early_content != nullptr) {
          auto value = content(context, *variant, *early_content);
          // The content is only understood once the tag is known, so that is where it fails.
          if (!value) return std::unexpected(json::Error{std::move(value.error().message), member.value->end});
          result = std::move(*value);
        }
      } else if (is_content) {
        content_seen = true;
        if (variant) {
          auto value = content(context, *variant, *member.value);
          if (!value) return std::unexpected(std::move(value.error()));
          result = std::move(*value);
        } else {
          // The value cannot be decoded yet, but it must at least be complete, so a break inside
          // it is reported here and not after later keys. Values of unrelated keys get the same
          // test below.
          if (auto whole = context.complete(*member.value); !whole) return std::unexpected(std::move(whole.error()));
          early_content = member.value;
        }
      } else if (auto whole = context.complete(*member.value); !whole) {
        return std::unexpected(std::move(whole.error()));
      }
    }
    // Comes before the missing-field tests, so text that was cut off is called unfinished and not
    // blamed for keys it never reached.
    if (!node.closed) return std::unexpected(context.unfinished());
    if (!variant) return std::unexpected(context.missing_field(node, "type"));
    // An early value was decoded when its tag arrived, so an empty result here means that no
    // "value" key was present at all.
    if (!result) return std::unexpected(context.missing_field(node, "value"));
    return std::move(*result);
  }

  // Reads the positional form, such as ["Loops", [2, 5]]. The name always comes first, so no
  // content has to be held back, and errors in the content keep their own position.
  static json::Result<Condition> from_array(const Context& context, const Node& node) {
    const json::Elements elements = context.elements(node);
    auto element = elements.begin();
    if (element == elements.end()) {
      // A closed array that is too short is a length error, while one that is still open means the
      // text ended early. The same choice is made again after the name.
      return std::unexpected(node.closed ? context.invalid_length(node, 0, kExpected) : context.unfinished());
    }
    auto variant = tag(context, *element);
    if (!variant) return std::unexpected(std::move(variant.error()));
    if (++element == elements.end()) {
      return std::unexpected(node.closed ? context.invalid_length(node, 1, kExpected) : context.unfinished());
    }
    auto value = content(context, *variant, *element);
    if (!value) return std::unexpected(std::move(value.error()));
    // Runs after the content is decoded, so a bad value is reported ahead of a surplus third
    // element.
    if (auto rest = context.no_more_elements(node, 2); !rest) return std::unexpected(std::move(rest.error()));
    return std::move(*value);
  }
};

// The two limit keys are written with underscores here, unlike the camel-case keys of the
// neighbouring records. They are part of the file format and cannot be renamed to match.
json::Record<AccelerationParameters> acceleration_parameters() {
  using R = AccelerationParameters;
  return json::Record<R>("AccelerationParameters")
      .required("min_accel", &R::min_accel, json::FixedArray<json::Float32, 3>{})
      .required("max_accel", &R::max_accel, json::FixedArray<json::Float32, 3>{})
      .required("curve", &R::curve, kCurveType);
}

json::Record<VelocityParameters> velocity_parameters() {
  using R = VelocityParameters;
  return json::Record<R>("VelocityParameters")
      .required("minVelocity", &R::min_velocity, json::Float32{})
      .required("maxVelocity", &R::max_velocity, json::Float32{});
}

// The position and the direction are running state of the fade, yet the description supplies both,
// so a fade record in a file sets where the first block starts from.
json::Record<FadeParameters> fade_parameters() {
  using R = FadeParameters;
  return json::Record<R>("FadeParameters")
      .required("fadeIn", &R::fade_in_length, json::Float32{})
      .required("fadeOut", &R::fade_out_length, json::Float32{})
      .required("fadePos", &R::fade_pos, json::Float32{})
      .required("curve", &R::curve, kCurveType)
      .required("lastDir", &R::last_dir, kFadeDirection);
}

// The place may be given as "locationId" or "id". A record without "level" starts at 0, that is,
// silent until the plug-in raises it.
json::Record<DistanceParameters> distance_parameters() {
  using R = DistanceParameters;
  return json::Record<R>("DistanceParameters")
      .required("locationId", &R::location_id, json::Integer<std::uint32_t>{}, {"id"})
      .required("inner", &R::inner_radius, json::Float32{})
      .required("outer", &R::outer_radius, json::Float32{})
      .required("curve", &R::curve, kCurveType)
      .with_default("level", &R::level, json::Float32{}, 0.0f);
}

json::Record<Quantize> quantize() {
  using R = Quantize;
  return json::Record<R>("Quantize")
      .required("leader", &R::leader, json::Integer<std::uint8_t>{})
      .required("every", &R::every, json::Integer<std::uint64_t>{});
}

json::Record<PlugInParameters> plug_in_parameters() {
  using R = PlugInParameters;
  return json::Record<R>("PlugInParameters")
      .required("acceleration", &R::acceleration, acceleration_parameters())
      .optional("velocity", &R::velocity, velocity_parameters())
      .optional("fade", &R::fade, fade_parameters())
      .required("gain", &R::gain, json::Float32{})
      .optional("maxTriggers", &R::max_triggers, json::Integer<std::uint8_t>{})
      .extension("distance", &R::distance, distance_parameters());
}

// The group is a single number even under the alias "groups". The conditions go through
// ConditionDecoder, so one list may mix object and array forms.
json::Record<SyncTrigger> sync_trigger() {
  using R = SyncTrigger;
  return json::Record<R>("SyncTrigger")
      .required("pos", &R::pos, json::Integer<std::uint64_t>{})
      .optional("conditions", &R::conditions, json::Sequence{ConditionDecoder{}})
      .required("group_id", &R::group_id, json::Integer<std::uint8_t>{}, {"id", "group", "groups", "groupId"});
}

json::Record<GeoLocation> geo_location() {
  using R = GeoLocation;
  return json::Record<R>("GeoLocation")
      .required("locationId", &R::id, json::Integer<std::uint32_t>{}, {"id"})
      .required("longitude", &R::longitude, json::Float32{})
      .required("latitude", &R::latitude, json::Float32{})
      .required("radius", &R::radius, json::Float32{});
}

// A track without "trackType" becomes a Group track. "playback" is stored as written, so a bad
// rule does not fail the album here and shows up only when LoopPlayBack::from is called on it.
json::Record<TrackDescription> track_description() {
  using R = TrackDescription;
  return json::Record<R>("TrackDescription")
      .required("fileName", &R::file_name, json::String{})
      .required("displayName", &R::display_name, json::String{})
      .optional("plugIns", &R::plug_ins, json::Sequence{kPlugInId})
      .required("groupIds", &R::group_ids, json::Sequence{json::Integer<std::uint8_t>{}}, {"group"})
      .optional("syncTriggers", &R::sync_triggers, json::Sequence{sync_trigger()})
      .optional("trigger", &R::trigger, kSensor)
      .optional("parameters", &R::parameters, plug_in_parameters())
      .optional("start", &R::start, json::Boolean{})
      .with_default("trackType", &R::track_type, kTrackType, track_type_group())
      .optional("holdTime", &R::hold_time, json::Float32{})
      .optional("playback", &R::playback, json::String{})
      .optional("locationIds", &R::location_ids, json::Sequence{json::Integer<std::int64_t>{}})
      .extension("quantize", &R::quantize, quantize());
}

// The root of the tree: building it builds every nested record by value. "numTracks" is read as
// its own number and is not derived from the length of "tracks".
json::Record<AlbumDescription> album_description() {
  using R = AlbumDescription;
  return json::Record<R>("AlbumDescription")
      .required("version", &R::version, json::Integer<std::uint32_t>{})
      .required("albumName", &R::album_name, json::String{})
      .required("numTracks", &R::num_tracks, json::Integer<std::uint8_t>{})
      .required("sampleRate", &R::sample_rate, json::Float32{})
      .required("format", &R::sample_format, json::Integer<std::int32_t>{})
      .required("type", &R::file_type, json::String{})
      .required("bitDepth", &R::sample_bit_depth, json::Integer<std::uint16_t>{})
      .required("tracks", &R::tracks, json::Sequence{track_description()})
      .optional("locations", &R::locations, json::Sequence{geo_location()});
}

// Built on the first call, which the language makes safe against concurrent first calls, and never
// changed afterwards.
const json::Record<AlbumDescription>& album_decoder() {
  static const json::Record<AlbumDescription> decoder = album_description();
  return decoder;
}

// Walks the whole text beside the reader's own selection of what it reads.
void collect_skipped(const json::Document& document, const Node& node, const json::Shape* shape,
                     const std::string& path, std::vector<SkippedKey>& out) {
  if (node.kind == Node::Kind::Object) {
    const auto keys = shape->keys();
    // Counts only the members that were kept so far; the shape is given this count along with the
    // key when it decides whether to keep the next one.
    std::size_t stored = 0;
    for (const json::Member member : json::Members(document, node)) {
      const json::Shape* value_shape = shape->member(member.key, stored);
      std::string at = path.empty() ? std::string(member.key) : path + "." + std::string(member.key);
      // Dropping is recognised by comparing pointers with the one shape that stands for it. A
      // dropped key is listed only if the object has known keys to compare with, and its value is
      // not entered, so keys nested inside it get no entries of their own.
      if (value_shape == json::Shape::drop()) {
        if (!keys.empty()) out.push_back({std::move(at), std::string(member.key), {keys.begin(), keys.end()}});
        continue;
      }
      ++stored;
      if (member.has_value) collect_skipped(document, *member.value, value_shape, at, out);
    }
  } else if (node.kind == Node::Kind::Array) {
    std::size_t index = 0;
    for (const Node& element : json::Elements(document, node)) {
      const json::Shape* element_shape = shape->element(index);
      if (element_shape != json::Shape::drop()) {
        collect_skipped(document, element, element_shape, path + "[" + std::to_string(index) + "]", out);
      }
      // Dropped elements are counted too, so the number in a path is the real place in the text. A
      // misspelt key in the second track gets "tracks", then "tracks[1]", then
      // "tracks[1].holdtime".
      ++index;
    }
  }
}

}  // namespace

std::expected<AlbumDescription, std::string> read_album_description(std::string_view json) {
  return json::decode(json, album_decoder());
}

std::vector<SkippedKey> skipped_keys(std::string_view json) {
  // The walk uses raw pointers into this shape, so the owner has to stay alive until
  // collect_skipped returns. The results own their strings and outlast both the shape and the
  // document.
  const json::Shape::Ptr shape = album_decoder().shape();
  const json::Document document = json::Document::parse(json);
  std::vector<SkippedKey> skipped;
  // Text that yields no root gives an empty list and no error; read_album_description is the call
  // that reports faults.
  if (document.root() != nullptr) collect_skipped(document, *document.root(), shape.get(), "", skipped);
  return skipped;
}

std::expected<LoopPlayBack, std::string> LoopPlayBack::from(std::string_view text) {
  // The name "FromLoop" is in the table but is not valid input, so it falls through to the number
  // parser and fails there on the letter F.
  if (auto kind = LOOP_PLAYBACK_KINDS.from_name(text); kind && *kind != Kind::FromLoop) return LoopPlayBack{*kind, 0};
  auto number = parse_unsigned_decimal(text);
  if (!number) {
    support::log::error(kTarget, "Unknown LoopPlayBack variant {}", number.error());
    return std::unexpected(number.error());
  }
  // Any number is taken as a starting loop, including 0, which gives FromLoop with 0 and not All.
  // "+3" and "3" give the same result.
  return LoopPlayBack{Kind::FromLoop, *number};
}

}  // namespace vorla_descriptions
