#include "support/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/chrono.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace support::log {
namespace {

struct Installed {
  Filter filter;
  std::shared_ptr<Sink> sink;
};

std::atomic<const Installed*> current{nullptr};
std::mutex install_mutex;

// Installed loggers are never freed: a thread may still be reading one that was just replaced.
const Installed* keep(Installed installed) {
  static std::vector<std::unique_ptr<Installed>> all;
  all.push_back(std::make_unique<Installed>(std::move(installed)));
  return all.back().get();
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool covers(std::string_view module, std::string_view target) {
  if (module.empty()) return true;
  if (!target.starts_with(module)) return false;
  return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// The line arrives finished; this only marks the level name for colouring.
class PassThroughFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
    msg.color_range_start = level_begin;
    msg.color_range_end = level_begin + level_name(static_cast<Level>(msg.source.line)).size();
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<PassThroughFormatter>();
  }
  static constexpr std::size_t level_begin = 22;  // after "[" and the 20-character time and a blank
};

class StderrSink final : public Sink {
 public:
  explicit StderrSink(Style style)
      : sink_(style == Style::Always  ? spdlog::color_mode::always
              : style == Style::Never ? spdlog::color_mode::never
                                      : spdlog::color_mode::automatic) {
    sink_.set_formatter(std::make_unique<PassThroughFormatter>());
  }
  void write_line(Level level, std::string_view line, std::size_t, std::size_t) noexcept override {
    try {
      // The source line number carries our level to the formatter, which needs its name's length.
      spdlog::source_loc source{nullptr, static_cast<int>(level), nullptr};
      spdlog::details::log_msg msg(source, "", to_spdlog(level),
                                   spdlog::string_view_t(line.data(), line.size()));
      sink_.log(msg);
    } catch (...) {
      // A failed write to standard error has nowhere to be reported.
    }
  }

 private:
  spdlog::sinks::stderr_color_sink_mt sink_;
};

Style parse_style(const char* text) {
  if (text == nullptr) return Style::Auto;
  std::string_view value = trim(text);
  if (value == "always") return Style::Always;
  if (value == "never") return Style::Never;
  return Style::Auto;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

Filter Filter::errors_only() {
  Filter filter;
  filter.directives_.push_back({"", Level::Error});
  filter.most_verbose_ = Level::Error;
  return filter;
}

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  std::vector<Directive> parsed;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        parsed.push_back({"", *level});
      } else {
        parsed.push_back({std::string(item), Level::Trace});
      }
      continue;
    }
    auto level = parse_level(trim(item.substr(equals + 1)));
    if (!level) continue;  // an unreadable directive is ignored, as a typo should not silence errors
    parsed.push_back({std::string(trim(item.substr(0, equals))), *level});
  }
  // A later directive for the same module replaces an earlier one.
  for (auto& directive : parsed) {
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.module == directive.module; });
    if (same != filter.directives_.end()) {
      same->level = directive.level;
    } else {
      filter.directives_.push_back(directive);
    }
  }
  if (std::none_of(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& d) { return d.module.empty(); })) {
    filter.directives_.push_back({"", Level::Error});
  }
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.module.size() > b.module.size(); });
  filter.most_verbose_ = Level::Off;
  for (const auto& d : filter.directives_) filter.most_verbose_ = std::max(filter.most_verbose_, d.level);
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  if (level > most_verbose_ || level == Level::Off) return false;
  for (const auto& directive : directives_) {
    if (covers(directive.module, target)) return level <= directive.level;
  }
  return false;
}

void install(Filter filter, Style style, std::shared_ptr<Sink> sink) {
  std::lock_guard lock(install_mutex);
  if (current.load(std::memory_order_acquire) != nullptr) return;
  if (!sink) sink = std::make_shared<StderrSink>(style);
  current.store(keep({std::move(filter), std::move(sink)}), std::memory_order_release);
}

void install_from_env() {
  if (current.load(std::memory_order_acquire) != nullptr) return;
  const char* directives = std::getenv("SORVANE_LOG");
  Filter filter = directives != nullptr ? Filter::parse(directives) : Filter::errors_only();
  install(std::move(filter), parse_style(std::getenv("SORVANE_LOG_STYLE")));
}

void reinstall_for_tests(Filter filter, std::shared_ptr<Sink> sink) {
  std::lock_guard lock(install_mutex);
  if (!sink) sink = std::make_shared<StderrSink>(Style::Never);
  current.store(keep({std::move(filter), std::move(sink)}), std::memory_order_release);
}

void uninstall_for_tests() {
  std::lock_guard lock(install_mutex);
  current.store(nullptr, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) noexcept {
  const Installed* installed = current.load(std::memory_order_acquire);
  return installed != nullptr && installed->filter.enabled(level, target);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("[{:%Y-%m-%dT%H:%M:%S}Z {:<5} {}] {}", utc, level_name(level), target, message);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  const Installed* installed = current.load(std::memory_order_acquire);
  if (installed == nullptr) return;
  try {
    std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
    constexpr std::size_t level_begin = 22;
    installed->sink->write_line(level, line, level_begin, level_begin + level_name(level).size());
  } catch (...) {
    // Logging must never take the caller down.
  }
}

}  // namespace support::log
