// Every recorded sample, byte for byte: a 64-track album with Loops conditions and Odd, Even and
// numbered playback, the demo, and the demo as 16-bit files, rendered along a fixed walk and
// hashed. Each is rendered with 16-bit files kept as integers and kept as floats; both must give
// the stored hash. A change of the block's arithmetic (the walkers' fill, the mix, the level)
// that moves one bit of one sample fails here.
//
// When a change is meant to change the output (a mended rule, not an optimisation), render, hear,
// and record the new hash printed by the failure.
#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render_with_settings.hpp"
#include "testing/album.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "vorla/render.hpp"
#include "vorla/stream_data.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::AlbumTrack;
using testing_support::noise;
using testing_support::WavEncoding;
using vorla::render::RenderSession;
namespace command = vorla::commands;

// Recorded with the parent commit's walker, mix and level (float storage and one pass alike). The
// demo's two were recorded again when loop numbers came to count a pass that ends on a block
// boundary (the demo's 96000-frame bar does) and the demo's stems gained their 20 ms fades: the
// render of the commit that brought both gives the same two hashes. Those two stay the hashes of
// the demo's first six parts (its description from before the walk music, over the same stems);
// the whole demo's were recorded when the drone, the sting and the chime joined it.
constexpr std::uint64_t HASH_64_TRACKS = 0xf39fc17116ec346f;
constexpr std::uint64_t HASH_SIX_PARTS = 0xbb77b7cd7e49c2d6;
constexpr std::uint64_t HASH_SIX_PARTS_16_BIT = 0xddc87f6cf45684e8;
constexpr std::uint64_t HASH_DEMO = 0xb9843642bd9a59fb;
constexpr std::uint64_t HASH_DEMO_16_BIT = 0x248d5ff7aeb094a4;

constexpr std::size_t BLOCKS = 3000;  // 16 s at 48 kHz

struct Fnv {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  void add(std::span<const float> samples) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(samples.data());
    for (std::size_t i = 0; i < samples.size_bytes(); ++i) {
      hash ^= bytes[i];
      hash *= 0x100000001b3ull;
    }
  }
};

// A walk: slow, fast, standing, fast again; shaking now and then; into location 1 of the demo and
// out again. The same events at the same blocks for every album.
void apply_walk(RenderSession& session, std::size_t block) {
  switch (block) {
    case 0: session.apply(command::Velocity{1.5f}); break;
    case 300: session.apply(command::Velocity{6.0f}); break;
    case 500: session.apply(command::Acceleration{4.0f}); break;
    case 700: session.apply(command::Location{{34.06123f, -118.24368f}}); break;
    case 900: session.apply(command::Velocity{0.2f}); break;
    case 1100: session.apply(command::Acceleration{0.5f}); break;
    case 1500: session.apply(command::Velocity{9.0f}); break;
    case 1800: session.apply(command::Location{{34.2f, -118.0f}}); break;
    case 2100: session.apply(command::Acceleration{7.0f}); break;
    case 2500: session.apply(command::Velocity{3.0f}); break;
    default: break;
  }
}

std::uint64_t render_hash(const fs::path& album, bool keep_16_bit) {
  auto session = vorla_tests::open_render_with(
      album, [&](vorla::DecodeSettings& settings) { settings.keep_16_bit = keep_16_bit; });
  EXPECT_TRUE(session) << album;
  if (!session) return 0;
  Fnv fnv;
  std::size_t sounding_blocks = 0;
  for (std::size_t block = 0; block < BLOCKS; ++block) {
    apply_walk(**session, block);
    const auto samples = (*session)->next_block();
    fnv.add(samples);
    if (std::any_of(samples.begin(), samples.end(), [](float s) { return s != 0.0f; })) ++sounding_blocks;
  }
  EXPECT_TRUE((*session)->mixing());
  EXPECT_GT(sounding_blocks, BLOCKS / 2) << "a hash of silence would prove little";
  return fnv.hash;
}

// One leader of 4000 frames (not a whole number of blocks) restarting itself and starting eight
// groups under Loops conditions; 63 followers over those groups with All, Odd, Even and numbered
// playback, some with a fade plug-in driven by the velocity, some that may run two walkers.
fs::path write_64_track_album(const fs::path& parent) {
  std::vector<AlbumTrack> tracks;
  std::string triggers = R"({"pos": 0, "group_id": 0, "conditions": []})";
  for (int g = 1; g <= 8; ++g) {
    const int pos = (g * 733) % 4000;
    triggers += fmt::format(R"(, {{"pos": {}, "group_id": {}, "conditions": [{{"type": "Loops", "value": [{}, {}]}}]}})",
                            pos, g, g % 3, 2 + g);
  }
  tracks.push_back({"leader.wav", "", R"("trackType": "Leader", "start": true, "groupIds": [0], "syncTriggers": [)" +
                                          triggers + "]",
                    noise(4000, 0, 0.02f), 2, 48000, WavEncoding::Pcm16});
  const char* playbacks[] = {"All", "Odd", "Even", "2"};
  for (int k = 1; k < 64; ++k) {
    std::string json = fmt::format(R"("groupIds": [{}], "playback": "{}")", 1 + k % 8, playbacks[k % 4]);
    if (k % 5 == 0) {
      json += R"(, "plugIns": ["FadeOnVelocity"], "parameters": {"acceleration": {"min_accel": [0, 0, 0],
        "max_accel": [9.81, 9.81, 0], "curve": "Linear"}, "velocity": {"minVelocity": 2.0, "maxVelocity": 8.0},
        "fade": {"fadeIn": 0.2, "fadeOut": 0.4, "fadePos": 0.0, "curve": "Linear", "lastDir": "Out"}, "gain": 0.0,
        "maxTriggers": 2})";
    } else if (k % 7 == 0) {
      json += R"(, "parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [9.81, 9.81, 0],
        "curve": "Linear"}, "gain": 0.0, "maxTriggers": 2})";
    }
    const std::size_t frames = 1000 + static_cast<std::size_t>(k) * 397 % 9000;
    // Mostly 16-bit files, as authors deliver them; every ninth is float and every eleventh 24-bit.
    const WavEncoding encoding = k % 9 == 0 ? WavEncoding::Float32 : k % 11 == 0 ? WavEncoding::Pcm24 : WavEncoding::Pcm16;
    tracks.push_back({fmt::format("t{:02}.wav", k), "", json, noise(frames, static_cast<std::uint32_t>(k), 0.05f),
                      k % 13 == 0 ? 1 : 2, 48000, encoding});
    if (k % 13 == 0) tracks.back().samples.resize(frames);  // mono
  }
  return testing_support::write_album(parent, "many", tracks);
}

// The demo with another description (its own when none is given), its files copied as they are
// or rewritten as 16-bit PCM.
fs::path write_demo(const fs::path& parent, bool sixteen_bit, const fs::path& description = {}) {
  const fs::path from(SORVANE_DEMO_ALBUM);
  const fs::path to = parent / "night_walk";
  fs::create_directories(to);
  fs::copy_file(description.empty() ? from / "night_walk.json" : description, to / "night_walk.json");
  for (const auto& entry : fs::directory_iterator(from)) {
    if (entry.path().extension() != ".wav") continue;
    if (!sixteen_bit) {
      fs::copy_file(entry.path(), to / entry.path().filename());
      continue;
    }
    SF_INFO info{};
    SNDFILE* in = sf_open(entry.path().c_str(), SFM_READ, &info);
    EXPECT_NE(in, nullptr) << entry.path();
    if (in == nullptr) continue;
    std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(in, samples.data(), info.frames);
    sf_close(in);
    testing_support::write_wav(to / entry.path().filename(), samples, info.channels, info.samplerate,
                               WavEncoding::Pcm16);
  }
  return to;
}

TEST(RenderBytes, EveryAlbumRendersToItsStoredHashWhetherSixteenBitFilesStayIntegersOrNot) {
  testing_support::LogCapture log("off");
  testing_support::TempDir dir;
  ASSERT_TRUE(fs::exists(fs::path(SORVANE_DEMO_ALBUM) / "night_walk.json")) << SORVANE_DEMO_ALBUM;
  for (const char* name : {"demo16", "six", "six16"}) fs::create_directories(dir / name);
  const fs::path six_parts(SORVANE_DEMO_BEFORE_WALK_MUSIC);
  struct Case {
    std::string name;
    fs::path album;
    std::uint64_t stored;
  };
  const Case cases[] = {
      {"HASH_64_TRACKS", write_64_track_album(dir.path()), HASH_64_TRACKS},
      {"HASH_DEMO", fs::path(SORVANE_DEMO_ALBUM), HASH_DEMO},
      {"HASH_DEMO_16_BIT", write_demo(dir / "demo16", true), HASH_DEMO_16_BIT},
      {"HASH_SIX_PARTS", write_demo(dir / "six", false, six_parts), HASH_SIX_PARTS},
      {"HASH_SIX_PARTS_16_BIT", write_demo(dir / "six16", true, six_parts), HASH_SIX_PARTS_16_BIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t integers = render_hash(c.album, true);
    const std::uint64_t floats = render_hash(c.album, false);
    EXPECT_EQ(integers, floats) << "16-bit files kept as integers must play as the same floats";
    EXPECT_EQ(integers, c.stored) << fmt::format("the render changed; if that is meant, record {} = 0x{:016x}",
                                                 c.name, integers);
  }
}

}  // namespace
