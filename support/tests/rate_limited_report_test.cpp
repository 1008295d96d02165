/*
 * Drives a report that limits how often runs of dropped messages are written, using made-up time
 * points instead of sleeping. A run is opened with begin_run, fed through count and closed with
 * end_run, while take_due is polled for a summary of the runs held back. Scripted timelines check
 * the resulting lines, and the later tests check runs that are still open when a summary is asked
 * for, the totals and the absence of heap allocations.
 */
#include "support/rate_limited_report.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/allocations.hpp"

namespace {

using support::RateLimitedReport;
using namespace std::chrono_literals;

// Plays a script of runs against a report and writes down the lines a caller would write:
// "first" for a run reported as is, "end N" for its closing count, "summary R D" for a summary.
struct Run {
  // Must be a whole, non-negative millisecond, and runs must be in ascending order: the player
  // matches it by equality, so a run it has passed would block all those after it.
  std::chrono::milliseconds at;  // when the run starts, from the script's start
  std::uint64_t dropped;         // messages it drops
};

std::vector<std::string> lines_for(const std::vector<Run>& runs, std::chrono::milliseconds until) {
  RateLimitedReport report;
  const RateLimitedReport::Clock::time_point start{};
  std::vector<std::string> lines;
  std::size_t next = 0;
  // The owner looks for a due summary every millisecond (once per block, say), before it starts
  // the runs of that moment.
  for (std::chrono::milliseconds at{0}; at <= until; ++at) {
    // Polled before the runs of the same millisecond, so a run starting exactly when a summary
    // falls due is not part of that summary.
    if (auto summary = report.take_due(start + at)) {
      lines.push_back("summary " + std::to_string(summary->runs) + " " + std::to_string(summary->dropped));
    }
    for (; next < runs.size() && runs[next].at == at; ++next) {
      if (report.begin_run(start + at)) lines.push_back("first");
      report.count(runs[next].dropped);
      // end_run yields a count just for a run that begin_run let through; a held run adds no line
      // here and shows up in a later summary.
      if (auto dropped = report.end_run()) lines.push_back("end " + std::to_string(*dropped));
    }
  }
  return lines;
}

struct Script {
  const char* what;
  std::vector<Run> runs;
  std::vector<std::string> lines;
};

class RateLimitedReportScripts : public ::testing::TestWithParam<Script> {};

TEST_P(RateLimitedReportScripts, WritesTheFirstRunAsItIsAndSummarisesTheRestOncePerSecond) {
  // Playing on to 5000 ms leaves a full second after the latest scripted run, at 4000 ms, so a
  // summary still owed would appear in the lines.
  EXPECT_EQ(lines_for(GetParam().runs, 5000ms), GetParam().lines) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RateLimitedReportScripts,
    ::testing::Values(
        Script{"one run", {{0ms, 7}}, {"first", "end 7"}},
        Script{"runs far apart are each reported as is", {{0ms, 3}, {1500ms, 4}, {4000ms, 5}},
               {"first", "end 3", "first", "end 4", "first", "end 5"}},
        Script{"runs within a second go into one summary a second after the first",
               {{0ms, 2}, {100ms, 3}, {200ms, 4}, {900ms, 5}},
               {"first", "end 2", "summary 3 12"}},
        // 28 runs a second for two seconds: the first as is, then one summary per second.
        Script{"a steady stream of runs",
               [] {
                 std::vector<Run> runs;
                 // Run 27 starts at 972 ms and run 28 at 1008 ms, so the summary at 1000 ms covers
                 // runs 1 to 27 (270 dropped) and the one at 2000 ms covers runs 28 to 55 (280).
                 for (int i = 0; i < 56; ++i) runs.push_back({std::chrono::milliseconds(i * 36), 10});
                 return runs;
               }(),
               {"first", "end 10", "summary 27 270", "summary 28 280"}},
        Script{"after a summary and a quiet second the next run is reported as is",
               {{0ms, 1}, {500ms, 1}, {3000ms, 6}},
               {"first", "end 1", "summary 1 1", "first", "end 6"}}));

TEST(RateLimitedReport, ARunReportedAsItIsKeepsItsCountOutOfTheSummary) {
  RateLimitedReport report;
  const RateLimitedReport::Clock::time_point start{};
  ASSERT_TRUE(report.begin_run(start));
  report.count(5);
  // Asking in the middle of the open run must not take its 5 messages away: end_run still returns
  // 5 + 2 = 7.
  EXPECT_FALSE(report.take_due(start + 2s)) << "nothing was held back";
  report.count(2);
  EXPECT_EQ(report.end_run(), std::optional<std::uint64_t>(7));
  EXPECT_FALSE(report.end_run()) << "a run ends once";
  EXPECT_EQ(report.runs_total(), 1u);
  EXPECT_EQ(report.dropped_total(), 7u);
}

TEST(RateLimitedReport, AHeldRunThatOutlastsItsSummaryGoesOnCountingIntoTheNext) {
  RateLimitedReport report;
  const RateLimitedReport::Clock::time_point start{};
  ASSERT_TRUE(report.begin_run(start));
  (void)report.end_run();
  EXPECT_FALSE(report.begin_run(start + 10ms));
  report.count(4);
  // Taking the summary empties the held counts but leaves the run open, so the 3 messages counted
  // next belong to the following summary.
  const auto summary = report.take_due(start + 1s);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->runs, 1u);
  EXPECT_EQ(summary->dropped, 4u);
  report.count(3);
  EXPECT_FALSE(report.take_due(start + 1500ms)) << "at most one line a second";
  EXPECT_FALSE(report.end_run()) << "a held run has no closing line of its own";
  const auto next = report.take_due(start + 2s);
  ASSERT_TRUE(next);
  // Zero runs, because the run was already counted in the first summary and just its later
  // messages are new.
  EXPECT_EQ(next->runs, 0u);
  EXPECT_EQ(next->dropped, 3u);
  EXPECT_FALSE(report.holds_back());
}

TEST(RateLimitedReport, NeverAllocates) {
  // Created before the report, so that allocations made while constructing the report would count
  // too.
  testing_support::AllocationCounter counter;
  RateLimitedReport report;
  const RateLimitedReport::Clock::time_point start{};
  for (int i = 0; i < 1000; ++i) {
    const auto now = start + std::chrono::milliseconds(i);
    (void)report.take_due(now);
    (void)report.begin_run(now);
    report.count();
    (void)report.end_run();
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(report.runs_total(), 1000u);
}

}  // namespace
