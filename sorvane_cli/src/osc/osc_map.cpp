/*
 * Reads the text that maps foreign OSC addresses to engine readings and gives one MapRule for each
 * line that is neither blank nor a comment. load_map() fetches the file under a size limit,
 * parse_map() cuts it into lines and parse_rule() checks the tokens of one line. The first fault
 * ends the work and no partial list is returned. On its way up the error text gains the line
 * number and then the path.
 */
#include "sorvane_cli/osc/osc_map.hpp"

#include <charconv>
#include <span>
#include <cmath>

#include <fmt/format.h>

#include "support/quote.hpp"
#include "support/text.hpp"
#include "vorla/regular_file.hpp"

namespace sorvane_cli::osc {
namespace {

constexpr std::string_view MINUS_GRAVITY = "minus-gravity";
constexpr std::string_view BUILT_IN_PREFIX = "/sorvane/";

// The tokens are views into `line`, so the text behind it must outlive them. Runs of blanks count
// as one separator, and no token is ever empty.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> tokens;
  while (true) {
    const auto begin = line.find_first_not_of(support::BLANKS);
    if (begin == std::string_view::npos) return tokens;
    line.remove_prefix(begin);
    const auto end = line.find_first_of(support::BLANKS);
    tokens.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return tokens;
    line.remove_prefix(end);
  }
}

std::string quoted(std::string_view token) { return support::quoted_value(token, support::InvalidUtf8::hex_escape); }

// from_chars stops at the first character it cannot use, so the end is compared too: \"3x\" would
// otherwise pass as 3. A sign, a leading blank and a number too large for size_t are refused as
// well.
std::expected<std::size_t, std::string> argument_index(std::string_view token) {
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), index);
  if (error != std::errc{} || end != token.data() + token.size() || index > MAX_ARGUMENT_INDEX) {
    return std::unexpected(fmt::format("argument index {} is not a number from 0 to {}", quoted(token),
                                       MAX_ARGUMENT_INDEX));
  }
  return index;
}

// from_chars accepts \"inf\" and \"nan\", hence the check for a finite value. Zero and negative
// scales are allowed.
std::expected<double, std::string> scale_factor(std::string_view token) {
  double scale = 0.0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), scale);
  if (error != std::errc{} || end != token.data() + token.size() || !std::isfinite(scale)) {
    return std::unexpected(fmt::format("scale {} is not a finite number", quoted(token)));
  }
  return scale;
}

// Fills the rule's indexes from `indexes` and its scale from `scale` when there is one.
std::expected<void, std::string> read_numbers(MapRule& rule, std::span<const std::string_view> indexes,
                                              const std::string_view* scale) {
  for (std::string_view token : indexes) {
    auto index = argument_index(token);
    if (!index) return std::unexpected(index.error());
    rule.arguments.push_back(*index);
  }
  if (scale != nullptr) {
    auto factor = scale_factor(*scale);
    if (!factor) return std::unexpected(factor.error());
    rule.scale = *factor;
  }
  return {};
}

// Needs at least one token, since tokens[0] is read before any size check; parse_map() skips empty
// lines before it calls this.
std::expected<MapRule, std::string> parse_rule(std::span<const std::string_view> tokens) {
  MapRule rule;
  rule.address = std::string(tokens[0]);
  if (!tokens[0].starts_with('/')) {
    return std::unexpected(fmt::format("address {} does not start with '/'", quoted(tokens[0])));
  }
  // apply() in the packet handler looks up the built-in addresses before the map, so a rule for
  // one of them would never run.
  if (tokens[0].starts_with(BUILT_IN_PREFIX)) {
    return std::unexpected(fmt::format("address {} is reserved for the built-in addresses", quoted(tokens[0])));
  }
  if (tokens.size() < 2) return std::unexpected(std::string("a kind must follow the address"));
  const std::string_view kind = tokens[1];
  std::span<const std::string_view> rest = tokens.subspan(2);
  // Taken off the end first, so that the counts below see only indexes and scale. In
  // \"acceleration 0 1 2 0.5 minus-gravity\" four tokens are left: three indexes and the scale
  // 0.5.
  if (!rest.empty() && rest.back() == MINUS_GRAVITY) {
    rule.minus_gravity = true;
    rest = rest.first(rest.size() - 1);
  }
  std::expected<void, std::string> read;
  // The number of tokens chooses the form of an acceleration: one or two mean a single argument,
  // three or four a vector. So \"acceleration 0 1\" reads argument 0 with scale 1, not two
  // arguments. No tokens at all also lands here and is refused below.
  if (kind == "velocity" || (kind == "acceleration" && rest.size() <= 2)) {
    rule.kind = kind == "velocity" ? MapKind::Velocity : MapKind::Acceleration;
    if (rule.minus_gravity) {
      return std::unexpected(std::string("minus-gravity needs the three arguments of an acceleration"));
    }
    if (rest.empty() || rest.size() > 2) {
      return std::unexpected(fmt::format("{} takes one argument index and an optional scale", kind));
    }
    read = read_numbers(rule, rest.first(1), rest.size() == 2 ? &rest[1] : nullptr);
  } else if (kind == "acceleration") {
    rule.kind = MapKind::AccelerationMagnitude;
    if (rest.size() > 4) {
      return std::unexpected(std::string(
          "acceleration takes one argument index and an optional scale, or three and an optional scale "
          "and minus-gravity"));
    }
    // At least three tokens are left here, because the branch above took every shorter
    // acceleration; first(3) relies on that.
    read = read_numbers(rule, rest.first(3), rest.size() == 4 ? &rest[3] : nullptr);
  } else if (kind == "location") {
    rule.kind = MapKind::Location;
    if (rule.minus_gravity || rest.size() != 2) {
      return std::unexpected(std::string("location takes two argument indexes, latitude then longitude"));
    }
    // Stored in the order of the file, so arguments[0] is the latitude; mapped_reading() counts on
    // this when it swaps the two.
    read = read_numbers(rule, rest, nullptr);
  } else {
    return std::unexpected(fmt::format("unknown kind {} (velocity, acceleration or location)", quoted(kind)));
  }
  if (!read) return std::unexpected(read.error());
  return rule;
}

}  // namespace

// Rules keep the order of the file, and several may name the same address; one message then gives
// a reading for each of them.
std::expected<std::vector<MapRule>, std::string> parse_map(std::string_view text) {
  std::vector<MapRule> rules;
  std::size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines are counted too, so the number in an error is the one an editor
    // shows.
    ++number;
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    line = support::trim(line);
    // A '#' starts a comment only at the beginning of a line. Further along it is an ordinary
    // token, so \"/a velocity 0 #x\" fails because \"#x\" is not a scale.
    if (line.empty() || line.starts_with('#')) continue;
    const std::vector<std::string_view> tokens = split_blanks(line);
    auto rule = parse_rule(tokens);
    if (!rule) return std::unexpected(fmt::format("line {}: {}", number, rule.error()));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::expected<std::vector<MapRule>, std::string> load_map(const std::filesystem::path& path) {
  auto text = vorla::read_regular_file(path, MAX_MAP_BYTES, 64 * 1024);
  if (!text) {
    const std::string reason =
        text.error().too_large ? fmt::format("larger than {} bytes", MAX_MAP_BYTES) : text.error().message;
    return std::unexpected(fmt::format("OSC map {}: {}", path.string(), reason));
  }
  auto rules = parse_map(*text);
  if (!rules) return std::unexpected(fmt::format("OSC map {}, {}", path.string(), rules.error()));
  return rules;
}

}  // namespace sorvane_cli::osc
