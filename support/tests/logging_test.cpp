#include "support/logging.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace slog = support::log;

namespace {

class CapturingSink final : public slog::Sink {
 public:
  void write_line(slog::Level, std::string_view line, std::size_t, std::size_t) noexcept override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { slog::uninstall_for_tests(); }
  std::shared_ptr<CapturingSink> install(std::string_view directives) {
    auto sink = std::make_shared<CapturingSink>();
    slog::reinstall_for_tests(slog::Filter::parse(directives), sink);
    return sink;
  }
};

// 2026-12-18T09:56:41Z
bool is_utc_stamp(std::string_view text) {
  const std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// A formatter argument that records whether it was ever formatted.
struct Tattletale {
  bool* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Tattletale> : fmt::formatter<std::string_view> {
  auto format(const Tattletale& t, fmt::format_context& context) const {
    *t.formatted = true;
    return fmt::formatter<std::string_view>::format("x", context);
  }
};

TEST(LogLine, HasTheFixedFormat) {
  using namespace std::chrono;
  auto time = sys_days{year{2026} / 12 / 18} + hours{9} + minutes{56} + seconds{41} + milliseconds{700};
  EXPECT_EQ(slog::format_line(time, slog::Level::Error, "vorla::engine", "boom"),
            "[2026-12-18T09:56:41Z ERROR vorla::engine] boom");
  EXPECT_EQ(slog::format_line(time, slog::Level::Info, "sorvane_cli", "hi"),
            "[2026-12-18T09:56:41Z INFO  sorvane_cli] hi");
  EXPECT_EQ(slog::format_line(time, slog::Level::Warn, "a", ""), "[2026-12-18T09:56:41Z WARN  a] ");
}

TEST(LogFilter, MostSpecificDirectiveWins) {
  struct Case {
    const char* directives;
    slog::Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"", slog::Level::Error, "vorla::engine", true},
      {"", slog::Level::Warn, "vorla::engine", false},
      {"info", slog::Level::Info, "vorla::mixer", true},
      {"info", slog::Level::Debug, "vorla::mixer", false},
      {"vorla=debug", slog::Level::Debug, "vorla::engine", true},
      {"vorla=debug", slog::Level::Debug, "vorla", true},
      {"vorla=debug", slog::Level::Debug, "vorla_descriptions::descriptions", false},
      {"vorla=debug", slog::Level::Error, "sorvane_cli", true},
      {"info,vorla::mixer=trace", slog::Level::Trace, "vorla::mixer", true},
      {"info,vorla::mixer=trace", slog::Level::Trace, "vorla::engine", false},
      {"trace,vorla::mixer=off", slog::Level::Error, "vorla::mixer", false},
      {"vorla=trace,vorla::mixer=warn", slog::Level::Info, "vorla::mixer", false},
      {"vorla=trace,vorla::mixer=warn", slog::Level::Info, "vorla::engine", true},
      {"vorla::tracks", slog::Level::Trace, "vorla::tracks::mem_track", true},
      {" debug , vorla::engine = error ", slog::Level::Debug, "vorla::engine", false},
      {"DEBUG", slog::Level::Debug, "x", true},
      {"vorla=loud", slog::Level::Info, "vorla::engine", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slog::Filter::parse(c.directives).enabled(c.level, c.target), c.enabled)
        << c.directives << " / " << c.target << " / " << slog::level_name(c.level);
  }
}

TEST_F(LoggingTest, NothingIsWrittenBeforeInstall) {
  slog::uninstall_for_tests();
  EXPECT_FALSE(slog::enabled(slog::Level::Error, "vorla::engine"));
  slog::error("vorla::engine", "lost {}", 1);  // must not crash or write
}

TEST_F(LoggingTest, WritesFilteredLinesWithTarget) {
  auto sink = install("warn");
  slog::error("vorla::engine", "Engine error sending {} message to mixer: {}", "Pause", "sending on a disconnected channel");
  slog::info("vorla::engine", "dropped");
  slog::warn("vorla::mixer", "kept {}", 2.5);
  ASSERT_EQ(sink->lines.size(), 2u);
  const std::string& first = sink->lines[0];
  ASSERT_GE(first.size(), 22u);
  EXPECT_EQ(first.substr(0, 1), "[");
  EXPECT_TRUE(is_utc_stamp(first.substr(1, 20))) << first;
  EXPECT_EQ(first.substr(21), " ERROR vorla::engine] Engine error sending Pause message to mixer: sending on a disconnected channel");
  EXPECT_TRUE(sink->lines[1].ends_with(" WARN  vorla::mixer] kept 2.5")) << sink->lines[1];
}

TEST_F(LoggingTest, DisabledLevelsAreNeverFormatted) {
  auto sink = install("error");
  bool formatted = false;
  slog::debug("vorla::mixer", "{}", Tattletale{&formatted});
  EXPECT_FALSE(formatted);
  slog::error("vorla::mixer", "{}", Tattletale{&formatted});
  EXPECT_TRUE(formatted);
}
