/*
 * Turns received OSC packets into engine commands, meter replies or refusals. handle() has
 * collect() flatten a packet, with any nested bundles, into a list of messages and then passes
 * each to apply(), which picks the meter query, a built-in address or the map's rules. A malformed
 * packet applies nothing, but in a well-formed one each message succeeds or is refused by itself.
 * Refusals meet in refuse(), which limits the log lines per sender and kind; the owner must keep
 * calling next_count_due() and write_due_counts() so that held-back counts get written. That state
 * has no lock, so these calls belong on one thread.
 */
#include "sorvane_cli/osc/packet_handler.hpp"

#include <lo/lo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "support/logging.hpp"
#include "support/quote.hpp"

namespace sorvane_cli::osc {
namespace {

using Bytes = std::span<const std::byte>;

// The length is given because a string_view made from the bare literal would stop at the NUL,
// which is part of the tag.
constexpr std::string_view BUNDLE_TAG{"#bundle\0", 8};
constexpr std::size_t BUNDLE_HEADER_BYTES = 16;  // the tag and the time tag
constexpr std::string_view METER_ADDRESS = "/sorvane/meter";
// Addresses in log lines are cut here: a line per refusal must stay a line.
constexpr std::size_t LOGGED_ADDRESS_BYTES = 64;

struct LoMessageFree {
  void operator()(void* message) const { lo_message_free(message); }
};
using LoMessage = std::unique_ptr<void, LoMessageFree>;

// For the buffer that lo_message_serialise() allocates with malloc when it is given no target.
struct MallocFree {
  void operator()(void* bytes) const { std::free(bytes); }
};

// Needs at least four bytes, which collect() checks first. The bytes 00 00 01 04 give 260 on any
// host; the copy also avoids reading an unaligned integer.
std::uint32_t big_endian_32(Bytes bytes) {
  std::array<unsigned char, 4> b{};
  std::memcpy(b.data(), bytes.data(), b.size());
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool is_bundle(Bytes packet) {
  return packet.size() >= BUNDLE_TAG.size() && std::memcmp(packet.data(), BUNDLE_TAG.data(), BUNDLE_TAG.size()) == 0;
}

std::string deserialise_error(int result) {
  switch (result) {
    case LO_ESIZE: return "the arguments do not fill the message as its type tags say";
    case LO_EINVALIDPATH: return "the address is not a terminated, padded string";
    case LO_ENOTYPE: return "no type tag string";
    case LO_EINVALIDTYPE: return "the type tags are not a terminated, padded string";
    case LO_EBADTYPE: return "the type tag string does not start with ','";
    case LO_EINVALIDARG: return "an argument is not what its type tag says, or a type tag is unknown";
    case LO_EALLOC: return "out of memory";
    default: return "not an OSC message (" + std::to_string(result) + ")";
  }
}

// What an argument pattern allows: 'f' takes an f or an i; any other tag only itself.
bool matches(std::string_view types, std::string_view pattern) {
  // The lengths must agree, so \"f\" refuses \"ff\", while \"ff\" accepts \"if\" and \"ii\".
  if (types.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i] != pattern[i] && !(pattern[i] == 'f' && types[i] == 'i')) return false;
  }
  return true;
}

std::string logged_address(std::string_view address) {
  return support::quoted_value(address, support::InvalidUtf8::hex_escape, LOGGED_ADDRESS_BYTES);
}

}  // namespace

// One message of a packet, readable only while its sources live: `address` points into the
// packet's bytes, `types` and `argv` into the liblo message that `message` owns. Moving a Message,
// as a growing vector does, leaves the liblo message where it is, so the pointers stay valid.
struct PacketHandler::Message {
  std::string_view address;
  LoMessage message;
  std::string_view types;  // without the leading ','
  lo_arg** argv = nullptr;

  // Argument `index` as a float, an int converted; nothing when it is neither or absent.
  std::optional<float> number(std::size_t index) const {
    if (index >= types.size()) return std::nullopt;
    if (types[index] == 'f') return read<float>(index);
    if (types[index] == 'i') return static_cast<float>(read<std::int32_t>(index));
    return std::nullopt;
  }
  float number_or_zero(std::size_t index) const { return number(index).value_or(0.0f); }
  // Unlike number(), this and string() check neither index nor type, so the caller must have
  // compared the type tags first.
  std::int32_t int32(std::size_t index) const { return read<std::int32_t>(index); }
  std::string string(std::size_t index) const { return std::string(reinterpret_cast<const char*>(argv[index])); }

 private:
  // liblo's arguments lie 4 bytes apart, while its argument union asks for 8: copied, not accessed.
  template <typename T>
  T read(std::size_t index) const {
    T value{};
    std::memcpy(&value, argv[index], sizeof value);
    return value;
  }
};

namespace {

using Message = PacketHandler::Message;

// Appends the messages of `packet` in order, bundles opened; the reason when it is not
// well-formed OSC, in which case the caller applies none of it.
std::optional<std::string> collect(Bytes packet, std::size_t depth, std::vector<Message>& messages) {
  if (is_bundle(packet)) {
    // The outermost bundle has depth 0. The check bounds the recursion, however the packet is
    // nested.
    if (depth >= MAX_BUNDLE_DEPTH) return "bundles nested deeper than " + std::to_string(MAX_BUNDLE_DEPTH);
    if (packet.size() < BUNDLE_HEADER_BYTES) return std::string("a bundle shorter than its time tag");
    // The time tag is not read: everything is applied as it arrives.
    Bytes rest = packet.subspan(BUNDLE_HEADER_BYTES);
    // Each element is a 4-byte size followed by that many bytes. A 32-byte bundle with one 12-byte
    // message has 16 bytes left after the header; the size takes 4 and the message 12, which ends
    // the loop.
    while (!rest.empty()) {
      if (rest.size() < 4) return std::string("a bundle element without its size");
      const std::uint32_t size = big_endian_32(rest);
      rest = rest.subspan(4);
      // Must come before first() and subspan(), which require a size within the span.
      if (size > rest.size()) return std::string("a bundle element larger than the bundle");
      if (size % 4 != 0) return std::string("a bundle element whose size is not a multiple of 4");
      // Messages found before a fault stay in the list; handle() drops the whole list when it gets
      // a reason.
      if (auto fault = collect(rest.first(size), depth + 1, messages)) return fault;
      rest = rest.subspan(size);
    }
    return std::nullopt;
  }
  int result = 0;
  // liblo copies what it reads; the packet is not written.
  LoMessage message(lo_message_deserialise(const_cast<std::byte*>(packet.data()), packet.size(), &result));
  if (!message) return deserialise_error(result);
  Message& added = messages.emplace_back();
  // The address is a terminated string at the packet's start: liblo has checked that.
  added.address = std::string_view(reinterpret_cast<const char*>(packet.data()));
  // Both pointers are taken before the ownership moves below, since `message` is null afterwards.
  added.types = lo_message_get_types(message.get());
  added.argv = lo_message_get_argv(message.get());
  added.message = std::move(message);
  return std::nullopt;
}

namespace command = vorla::commands;

// What a built-in address asks for: a reading, or one of the actions whose progress lines and
// reply texts are those of the REST route of the same name.
enum class Verb : std::uint8_t { Reading, AddAlbum, Play, Pause, Resume, TrackUpdate };

// The verb is kept beside the command because the command alone does not tell AddAlbum from Play:
// both carry a LoadAlbum.
struct Request {
  Verb verb = Verb::Reading;
  command::Command command;
};

Request reading(command::Command made) { return Request{Verb::Reading, std::move(made)}; }

// The position of a message that gives longitude first.
command::Location location(float longitude, float latitude) {
  // The named fields turn the order round: longitude is the first parameter but latitude the first
  // field.
  return command::Location{{.latitude = latitude, .longitude = longitude}};
}

template <typename Update>
Request track_update(const Message& message) {
  // OSC's i is signed while the engine takes an unsigned word; the cast keeps the bits, so -1
  // arrives as 4294967295.
  return Request{Verb::TrackUpdate, Update{message.string(0), static_cast<std::uint32_t>(message.int32(1)),
                                           message.number_or_zero(2), message.number_or_zero(3)}};
}

// One row of the address table. `request` may be called only after the tags have matched
// `pattern`, because the functions read their arguments by position without checking them again.
struct BuiltIn {
  std::string_view address;
  // Type tags the arguments must match ('f' takes an i too); nullopt: arguments are ignored, as
  // the REST route ignores its body.
  std::optional<std::string_view> pattern;
  Request (*request)(const Message&);
};

// Looked up by exact address, so the order of the rows does not matter. The meter query is missing
// because it answers the sender, which these rows cannot do. /sorvane/location takes longitude
// first, unlike a map rule.
const std::array<BuiltIn, 9> BUILT_INS{{
    {"/sorvane/velocity", "f", [](const Message& m) { return reading(command::Velocity{m.number_or_zero(0)}); }},
    {"/sorvane/acceleration", "f",
     [](const Message& m) { return reading(command::Acceleration{m.number_or_zero(0)}); }},
    {"/sorvane/location", "ff",
     [](const Message& m) { return reading(location(m.number_or_zero(0), m.number_or_zero(1))); }},
    {"/sorvane/album", "s", [](const Message& m) { return Request{Verb::AddAlbum, command::LoadAlbum{m.string(0)}}; }},
    {"/sorvane/play", "s", [](const Message& m) { return Request{Verb::Play, command::LoadAlbum{m.string(0)}}; }},
    {"/sorvane/pause", std::nullopt, [](const Message&) { return Request{Verb::Pause, command::Pause{}}; }},
    {"/sorvane/resume", std::nullopt, [](const Message&) { return Request{Verb::Resume, command::Resume{}}; }},
    {"/sorvane/track/update", "siff", [](const Message& m) { return track_update<command::TrackPlugInParams>(m); }},
    {"/sorvane/track/setting", "siff", [](const Message& m) { return track_update<command::TrackSettings>(m); }},
}};

// The reading a rule makes of a message whose arguments it has checked.
command::Command mapped_reading(const MapRule& rule, const Message& message) {
  // The zero fallback is not reached: apply_mapped() has made sure that each index holds a number.
  // The work is done in double and narrowed to float once, at the end.
  auto argument = [&](std::size_t i) { return static_cast<double>(message.number_or_zero(rule.arguments[i])); };
  switch (rule.kind) {
    case MapKind::Velocity:
      return command::Velocity{static_cast<float>(argument(0) * rule.scale)};
    case MapKind::Acceleration:
      return command::Acceleration{static_cast<float>(argument(0) * rule.scale)};
    case MapKind::AccelerationMagnitude: {
      // The scale comes before gravity is taken off, so it has to bring the values to the unit of
      // STANDARD_GRAVITY. Arguments 3, 4, 0 with scale 2 give 5, then 10, and then the distance
      // between 10 and gravity, which is never negative.
      double magnitude = std::hypot(argument(0), argument(1), argument(2)) * rule.scale;
      if (rule.minus_gravity) magnitude = std::abs(magnitude - STANDARD_GRAVITY);
      return command::Acceleration{static_cast<float>(magnitude)};
    }
    case MapKind::Location:
      // The rule holds latitude first and location() wants longitude first, hence the crossed
      // indexes.
      return location(static_cast<float>(argument(1)), static_cast<float>(argument(0)));
  }
  return command::Velocity{0.0f};
}

// Flushed at once: a controller reading our output through a pipe sees each step as it happens.
void line(std::ostream& out, std::string_view text) { out << text << '\n' << std::flush; }

// Sends the request's command with the progress lines of the REST route of the same action, and
// gives that route's reply text.
std::string run(const Request& request, command::Sink& engine, std::ostream& out) {
  // Only a failed album load changes the reply text; the results of the other sends are dropped.
  switch (request.verb) {
    case Verb::Reading: (void)engine.send(request.command); return "Engine Updated Successfully";
    case Verb::AddAlbum:
    case Verb::Play: {
      const std::string& directory = std::get<command::LoadAlbum>(request.command).directory;
      const bool play = request.verb == Verb::Play;
      line(out, play ? directory : "Adding " + directory);
      auto loaded = engine.send(request.command);
      // Returns before the Resume below, so a failed play does not start playback.
      if (!loaded) return (play ? "Could not play album: " : "Could not add album: ") + command::describe(loaded.error());
      if (!play) return "Added " + directory + " successfully";
      (void)engine.send(command::Resume{});
      return "Playing " + directory;
    }
    case Verb::Pause:
      // One line goes out before the send and one after it, so a reader of the output can tell
      // when the call has returned.
      line(out, "Pausing");
      (void)engine.send(request.command);
      line(out, "Pause Called");
      return "Paused Successfully";
    case Verb::Resume:
      line(out, "Resuming");
      (void)engine.send(request.command);
      line(out, "Resume Called");
      return "Resumed Successfully";
    case Verb::TrackUpdate: {
      (void)engine.send(request.command);
      // track_update() builds only two command types, so when this is null the std::get below
      // finds the other and does not throw.
      const auto* plug_in = std::get_if<command::TrackPlugInParams>(&request.command);
      const std::string& name =
          plug_in ? plug_in->track_name : std::get<command::TrackSettings>(request.command).track_name;
      return name + " updated Successfully";
    }
  }
  return {};
}

}  // namespace

// Leaves the port out, so refusals from one host count together whatever port it sends from.
std::string sender_text(const Endpoint& from) {
  const auto address = from.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

PacketHandler::PacketHandler(std::vector<MapRule> rules, vorla::commands::Sink& engine, std::ostream& out,
                             SendReply send_reply)
    : rules_(std::move(rules)), engine_(engine), out_(out), send_reply_(std::move(send_reply)) {}

// The whole packet is collected before its first message is applied, which is what lets a fault at
// its end cancel everything. The messages point into `packet`, so its bytes must stay unchanged
// until this returns.
void PacketHandler::handle(std::span<const std::byte> packet, const Endpoint& from) {
  counters_.packets.fetch_add(1, std::memory_order_relaxed);
  std::vector<Message> messages;
  if (auto fault = collect(packet, 0, messages)) {
    refuse_packet(from, *fault);
    return;
  }
  for (const Message& message : messages) apply(message, from);
}

void PacketHandler::refuse_packet(const Endpoint& from, std::string_view reason) {
  // Packet faults are a short list of fixed texts: each is a kind of its own.
  refuse(from, reason, fmt::format("OSC packet from {} refused: {}", sender_text(from), reason));
}

// `kind` is a fixed text that groups refusals, while `reason` may hold details of this message.
// Messages with ever-changing unknown addresses therefore share one count instead of each opening
// its own.
void PacketHandler::refuse_message(const Message& message, const Endpoint& from, std::string_view kind,
                                   std::string_view reason) {
  refuse(from, kind,
         fmt::format("OSC message {} from {} refused: {}", logged_address(message.address), sender_text(from), reason));
}

// Counts every refusal but writes only some of them: the first of a sender and kind goes to the
// log, and later ones may be held back for a summary line.
void PacketHandler::refuse(const Endpoint& from, std::string_view kind, std::string line) {
  // Raised before the level check, so the total is right even when error lines are switched off.
  counters_.refused.fetch_add(1, std::memory_order_relaxed);
  if (!support::log::enabled(support::log::Level::Error, TARGET)) return;
  // An exact repeat of the last line written here goes straight to the log and takes no part in
  // the counts below.
  if (line == last_logged_) {
    support::log::error(TARGET, "{}", line);
    return;
  }
  std::string sender = sender_text(from);
  // Once the table is full, a new pair of sender and kind goes to a shared entry for that kind.
  // The table can then grow past the limit by one entry per kind at most, however many senders
  // appear.
  if (refusal_counts_.size() >= MAX_REFUSAL_COUNTS && !refusal_counts_.contains({sender, std::string(kind)})) {
    sender = "other senders";
  }
  auto [entry, added] = refusal_counts_.try_emplace({sender, std::string(kind)});
  RefusalCount& count = entry->second;
  if (added) count.sender = sender;
  const Clock::time_point now = clock_();
  // A summary that has come due is written before the new line, so the log keeps the order of
  // events.
  if (auto due = count.report.take_due(now)) write_count(count, *due, now);
  if (count.report.begin_run(now)) {
    support::log::error(TARGET, "{}", line);
    count.last_line = now;
    last_logged_ = std::move(line);
  } else {
    // Kept as the example that the next summary quotes; each held line replaces the one before.
    count.last_held = std::move(line);
  }
  count.report.count();
  (void)count.report.end_run();
}

// The time is measured from the last line written for this entry, not from the length of the
// window, so a late summary still gives the true span. Afterwards last_line moves to `now`, and
// the next summary starts from there.
void PacketHandler::write_count(RefusalCount& count, const support::RateLimitedReport::Summary& summary,
                                Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - count.last_line).count();
  std::string line = fmt::format("{} more OSC refusals like this from {} in {:.1f} s; the last: {}", summary.dropped,
                                 count.sender, seconds, count.last_held);
  support::log::error(TARGET, "{}", line);
  count.last_line = now;
  last_logged_ = std::move(line);
}

// Gives the earliest time at which a held-back count should be written, or nothing when none is
// held, in which case the reader may sleep without a limit.
std::optional<PacketHandler::Clock::time_point> PacketHandler::next_count_due() const {
  std::optional<Clock::time_point> first;
  for (const auto& [key, count] : refusal_counts_) {
    if (!count.report.holds_back()) continue;
    const Clock::time_point due = count.last_line + support::RateLimitedReport::DEFAULT_WINDOW;
    if (!first || due < *first) first = due;
  }
  return first;
}

void PacketHandler::write_due_counts(Clock::time_point now) {
  for (auto it = refusal_counts_.begin(); it != refusal_counts_.end();) {
    RefusalCount& count = it->second;
    if (auto due = count.report.take_due(now)) write_count(count, *due, now);
    // Entries that hold nothing and have been quiet for a minute are dropped, which makes room
    // under MAX_REFUSAL_COUNTS. A count written just above has last_line equal to `now`, so it
    // stays for at least another minute.
    if (!count.report.holds_back() && now - count.last_line >= std::chrono::minutes(1)) {
      it = refusal_counts_.erase(it);
    } else {
      ++it;
    }
  }
}

// Tries the meter address first, then the table, then the map. For a built-in the order is tags,
// request, range check, run: the request reads arguments that only the tag check has vouched for.
void PacketHandler::apply(const Message& message, const Endpoint& from) {
  if (message.address == METER_ADDRESS) return reply_meter(message, from);
  const auto built_in = std::find_if(BUILT_INS.begin(), BUILT_INS.end(),
                                     [&](const BuiltIn& b) { return b.address == message.address; });
  if (built_in == BUILT_INS.end()) return apply_mapped(message, from);
  if (built_in->pattern && !matches(message.types, *built_in->pattern)) {
    return refuse_message(message, from, "arguments",
                          "arguments ," + std::string(message.types) + " where ," +
                              std::string(*built_in->pattern) + " was expected (an i may stand for an f)");
  }
  const Request request = built_in->request(message);
  // Readings out of range are refused before they become commands; the REST route takes any.
  if (request.verb == Verb::Reading) {
    if (auto refused = command::validate(request.command)) {
      return refuse_message(message, from, "reading out of range", *refused);
    }
  }
  // The reply text goes only to the debug log, not back to the sender. The message counts as
  // handled even when the text reports a failed album load.
  const std::string reply = run(request, engine_, out_);
  counters_.messages.fetch_add(1, std::memory_order_relaxed);
  support::log::debug(TARGET, "OSC message {}: {}", message.address, reply);
}

void PacketHandler::apply_mapped(const Message& message, const Endpoint& from) {
  bool mapped = false;
  // Every rule of the address is checked before any is applied: a message does all or nothing.
  for (const MapRule& rule : rules_) {
    if (rule.address != message.address) continue;
    mapped = true;
    for (std::size_t index : rule.arguments) {
      if (!message.number(index)) {
        return refuse_message(message, from, "arguments",
                              "argument " + std::to_string(index) + " is missing or not an f or an i");
      }
    }
  }
  if (!mapped) return refuse_message(message, from, "unknown address", "unknown address");
  // The second pass builds and checks every reading before the first is sent, so with two rules on
  // one address a bad second value also stops the first.
  std::vector<command::Command> readings;
  for (const MapRule& rule : rules_) {
    if (rule.address != message.address) continue;
    readings.push_back(mapped_reading(rule, message));
    if (auto refused = command::validate(readings.back())) {
      return refuse_message(message, from, "reading out of range", *refused);
    }
  }
  // Sent in the order of the map, but counted as one message however many rules matched.
  for (const command::Command& made : readings) (void)engine_.send(made);
  counters_.messages.fetch_add(1, std::memory_order_relaxed);
}

// Answers a track name with the track's meter values. With tags ,s the reply goes to the port the
// request came from; with ,si it goes to the same host at the given port, so a client can listen
// on another socket.
void PacketHandler::reply_meter(const Message& message, const Endpoint& from) {
  const bool reply_port = message.types == "si";
  if (message.types != "s" && !reply_port) {
    return refuse_message(message, from, "arguments",
                          "arguments ," + std::string(message.types) + " where ,s or ,si was expected");
  }
  Endpoint to = from;
  if (reply_port) {
    const std::int32_t port = message.int32(1);
    // Checked before the cast to unsigned short, which would turn 65536 into 0.
    if (port < 1 || port > 65535) {
      return refuse_message(message, from, "reply port", "reply port out of range 1-65535");
    }
    to.port(static_cast<unsigned short>(port));
  }
  const std::string name = message.string(0);
  // Without a meter for this name the reply holds the name alone; the missing level tells the
  // client that there is no reading.
  const auto meter = engine_.track_meter(name);
  LoMessage reply(lo_message_new());
  if (!reply) return refuse_message(message, from, "reply", "out of memory");
  // Each add function returns 0 on success, so the results are joined with | and checked once
  // after the last.
  int added = lo_message_add_string(reply.get(), name.c_str());
  if (meter) {
    added |= lo_message_add_float(reply.get(), meter->level);
    for (std::uint64_t position : meter->positions) {
      // A position past the 32-bit range goes as a 64-bit int rather than wrong.
      added |= position <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                   ? lo_message_add_int32(reply.get(), static_cast<std::int32_t>(position))
                   : lo_message_add_int64(reply.get(), static_cast<std::int64_t>(position));
    }
  }
  if (added != 0) return refuse_message(message, from, "reply", "the reply could not be built");
  std::size_t size = 0;
  // With no target given, liblo allocates the buffer and stores its length in `size`. The address
  // is passed as a C string, which works because METER_ADDRESS views a whole literal with its
  // terminator.
  std::unique_ptr<void, MallocFree> bytes(lo_message_serialise(reply.get(), METER_ADDRESS.data(), nullptr, &size));
  if (!bytes) return refuse_message(message, from, "reply", "the reply could not be built");
  // Both counters rise before the send, so they count replies that were built, whether or not the
  // socket takes them.
  counters_.messages.fetch_add(1, std::memory_order_relaxed);
  counters_.replies.fetch_add(1, std::memory_order_relaxed);
  send_reply_(Bytes(static_cast<const std::byte*>(bytes.get()), size), to);
}

}  // namespace sorvane_cli::osc
