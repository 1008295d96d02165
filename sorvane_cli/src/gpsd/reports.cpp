/*
 * Decodes one line of gpsd's JSON into a position report. The line is decoded twice: first for its
 * class alone, then, if that is TPV, for the position fields. Missing fields stay empty, and
 * has_fix later decides whether what arrived amounts to a usable position.
 */
#include "sorvane_cli/gpsd/reports.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "support/json.hpp"
#include "support/quote.hpp"

namespace sorvane_cli::gpsd {
namespace {

namespace json = support::json;

struct ReportClass {
  std::string name;
};

// The position fields come as text only once the class is known: other classes use some of the
// same keys for other things.
struct PositionFields {
  std::optional<std::int32_t> mode;
  std::optional<std::string> time;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<double> speed;
  std::optional<double> eph;
  std::optional<double> epx;
  std::optional<double> epy;
};

const json::Record<ReportClass>& class_decoder() {
  // Built on the first call and kept, so later lines reuse the same decoder.
  static const json::Record<ReportClass> decoder = [] {
    json::Record<ReportClass> record("Report");
    record.required("class", &ReportClass::name, json::String{});
    return record;
  }();
  return decoder;
}

const json::Record<PositionFields>& position_decoder() {
  static const json::Record<PositionFields> decoder = [] {
    json::Record<PositionFields> record("TPV");
    record.optional("mode", &PositionFields::mode, json::Integer<std::int32_t>{})
        .optional("time", &PositionFields::time, json::String{})
        .optional("lat", &PositionFields::latitude, json::Float64{})
        .optional("lon", &PositionFields::longitude, json::Float64{})
        .optional("speed", &PositionFields::speed, json::Float64{})
        .optional("eph", &PositionFields::eph, json::Float64{})
        .optional("epx", &PositionFields::epx, json::Float64{})
        .optional("epy", &PositionFields::epy, json::Float64{});
    return record;
  }();
  return decoder;
}

// Digits only, exactly `count` of them, starting at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Checked up front so that the loop cannot read past the end of the text.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

bool PositionReport::has_fix() const noexcept {
  // Both coordinates must be present and on the globe. A NaN fails the comparisons as well, so it
  // does not count as a fix.
  return mode >= 2 && latitude && longitude && std::abs(*latitude) <= 90.0 && std::abs(*longitude) <= 180.0;
}

// Returns seconds since the Unix epoch in UTC, or nothing if the text departs from the form.
// "1970-01-02T00:00:01.5Z" gives 86400 + 1.5 = 86401.5.
std::optional<double> parse_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.f...]Z
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text.back() != 'Z') {
    return std::nullopt;
  }
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // A leap second (60) is taken as it comes.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // Refuses days that do not exist, such as 30 February, which the digit checks let through.
  if (!date.ok()) return std::nullopt;
  // What stands between the whole seconds and the Z: for "01.5Z" at the end this is ".5". It may
  // be empty, but a point needs at least one digit after it.
  const std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    if (rest.front() != '.' || rest.size() < 2) return std::nullopt;
    // Digits only, because from_chars below would also accept an exponent, as in "01.5e3".
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  // The seconds with their fraction, rounded once.
  double seconds = 0.0;
  const char* first = text.data() + 17;
  const char* last = text.data() + text.size() - 1;
  if (std::from_chars(first, last, seconds).ptr != last) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  // A second of 60 simply adds up, so 23:59:60 equals 00:00:00 of the next day.
  return static_cast<double>(days) * 86400.0 + *hour * 3600.0 + *minute * 60.0 + seconds;
}

// Has three results: an error for a line that cannot be decoded, an empty optional for another
// class, and a report for TPV.
std::expected<std::optional<PositionReport>, std::string> decode_report(std::string_view line) {
  auto report_class = json::decode(line, class_decoder());
  if (!report_class) return std::unexpected(std::move(report_class.error()));
  if (report_class->name != "TPV") return std::optional<PositionReport>{};
  auto fields = json::decode(line, position_decoder());
  if (!fields) return std::unexpected(std::move(fields.error()));
  PositionReport report;
  // A missing mode becomes 0, which has_fix turns down.
  report.mode = fields->mode.value_or(0);
  if (fields->time) {
    report.time = parse_time(*fields->time);
    // A report may lack a time, but one that is present and malformed refuses the whole report.
    if (!report.time) return std::unexpected("time `" + support::clipped_value(*fields->time) + "` is not a gpsd time stamp");
  }
  report.latitude = fields->latitude;
  report.longitude = fields->longitude;
  report.speed = fields->speed;
  report.eph = fields->eph;
  report.epx = fields->epx;
  report.epy = fields->epy;
  return report;
}

}  // namespace sorvane_cli::gpsd
