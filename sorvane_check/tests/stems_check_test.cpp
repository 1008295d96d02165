// What the checker says of stems as a load keeps them: a file at another rate is resampled (an
// info, not a problem), and the decoded size counts 16-bit files at two bytes a sample.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "album_cases.hpp"
#include "sorvane_check/checks.hpp"
#include "testing/files.hpp"
#include "vorla/stream_data.hpp"

namespace {

using sorvane_check::check_album;
using sorvane_check::Finding;
using sorvane_check::Severity;
using namespace check_cases;

TEST(CheckStems, AFileAtAnotherRateIsResampledAndSaidSoAsAnInfo) {
  testing_support::TempDir dir;
  const auto album = testing_support::write_album(
      dir.path(), "rates", {leader(), track("follow.wav", R"("groupIds": [1])", 2, 44100)}, {});
  const auto report = check_album(album.string());
  EXPECT_EQ(sorvane_check::exit_status(report), 0);
  EXPECT_THAT(report.findings,
              testing::Contains(Finding{Severity::Info, "follow.wav",
                                        "File \"follow.wav\" has sample rate 44100 Hz; resampled to 48000 Hz"}));
  // 1024 frames at 44.1 kHz play as 1115 at 48 kHz; both files are float.
  EXPECT_DOUBLE_EQ(report.facts.decoded_mib, (1024.0 + 1115.0) * 8 / (1024.0 * 1024.0));
}

// A resampled leader's trigger positions count the file's own frames (the load scales them), so
// a position past the file's end is reported even where the resampled audio is longer.
TEST(CheckStems, AResampledLeadersTriggerPositionsCountTheFilesFrames) {
  struct Case {
    int pos;
    bool reported;
  };
  const Case cases[] = {{1023, false}, {1024, true}, {1100, true}};  // 1024 frames at 44.1 kHz play as 1115
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pos);
    testing_support::TempDir dir;
    auto lead = leader(fmt::format(R"(, {{"pos": {}, "group_id": 1, "conditions": []}})", c.pos));
    lead.sample_rate = 44100;
    const auto album = testing_support::write_album(dir.path(), "lead_rate", {lead, follower()}, {});
    const auto report = check_album(album.string());
    const Finding past{Severity::Warning, "tracks[0].syncTriggers[2].pos",
                       fmt::format("pos {} is not inside \"lead.wav\" (1024 frames): a position counts frames from "
                                   "the start of the leader's audio, 0 to 1023",
                                   c.pos)};
    if (c.reported) {
      EXPECT_THAT(report.findings, testing::Contains(past));
    } else {
      EXPECT_EQ(sorvane_check::exit_status(report), 0);
    }
  }
}

TEST(CheckStems, TheDecodedSizeFollowsHowALoadKeepsEachFile) {
  struct Case {
    testing_support::WavEncoding encoding;
    bool keep_16_bit;
    double bytes_per_frame;
  };
  const Case cases[] = {
      {testing_support::WavEncoding::Pcm16, true, 4.0},
      {testing_support::WavEncoding::Pcm16, false, 8.0},
      {testing_support::WavEncoding::Pcm24, true, 8.0},
      {testing_support::WavEncoding::Float32, true, 8.0},
  };
  const vorla::DecodeSettings saved = vorla::decode_settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.encoding));
    vorla::DecodeSettings settings = saved;
    settings.keep_16_bit = c.keep_16_bit;
    vorla::set_decode_settings(settings);
    testing_support::TempDir dir;
    auto lead = leader();
    auto follow = follower();
    lead.encoding = follow.encoding = c.encoding;
    const auto album = testing_support::write_album(dir.path(), "sizes", {lead, follow}, {});
    const auto report = check_album(album.string());
    EXPECT_DOUBLE_EQ(report.facts.decoded_mib, 2.0 * FRAMES * c.bytes_per_frame / (1024.0 * 1024.0));
  }
  vorla::set_decode_settings(saved);
}

TEST(CheckStems, WithStreamingTheDecodedSizeCountsHeadsAndRings) {
  const vorla::DecodeSettings saved = vorla::decode_settings();
  vorla::DecodeSettings settings = saved;
  settings.stream_longer_than = 0.01;  // 480 frames
  vorla::set_decode_settings(settings);
  testing_support::TempDir dir;
  auto lead = leader();
  auto follow = follower();
  follow.encoding = testing_support::WavEncoding::Pcm16;
  const auto album = testing_support::write_album(dir.path(), "streamed", {lead, follow}, {});
  const auto report = check_album(album.string());
  vorla::set_decode_settings(saved);
  ASSERT_TRUE(report.facts.streamed);
  // Each 1024-frame file keeps 480 frames (float, then 16-bit) and two rings of 1 MiB.
  const double expected = (480.0 * 8 + 480.0 * 4) / (1024.0 * 1024.0) + 4.0;
  EXPECT_DOUBLE_EQ(report.facts.streamed->mib, expected);
  EXPECT_THAT(report.findings,
              testing::Contains(Finding{Severity::Info, "",
                                        fmt::format("decoded size with --stream-longer-than 0.01: {:.2f} MiB (heads and "
                                                    "stream rings)",
                                                    expected)}));
}

}  // namespace
