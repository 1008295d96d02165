#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_rig.hpp"
#include "testing/album.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/testdata.hpp"
#include "vorla/engine.hpp"
#include "vorla/tracks/mem_track.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorla;
using namespace vorla::engine;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::AlbumTrack;
using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::WavEncoding;

// An engine whose mixers are channels the test drains.
struct LoadRig : vorla::testing_rig::EngineRig {
  // The memory tracks the latest mixer received, by tag, after the SampleRate message.
  std::vector<std::pair<std::string, std::unique_ptr<tracks::MemTrack>>> added_tracks(float* rate = nullptr) {
    std::vector<std::pair<std::string, std::unique_ptr<tracks::MemTrack>>> added;
    while (auto message = mixers.back().control.try_recv()) {
      if (auto* sample_rate = std::get_if<mixer::message::SampleRate>(&*message)) {
        EXPECT_TRUE(added.empty()) << "SampleRate must come before the tracks";
        if (rate != nullptr) *rate = sample_rate->rate;
      } else if (auto* add = std::get_if<mixer::message::AddTrack>(&*message)) {
        auto* mem = dynamic_cast<tracks::MemTrack*>(add->track.get());
        EXPECT_NE(mem, nullptr);
        add->track.release();
        added.emplace_back(add->tag, std::unique_ptr<tracks::MemTrack>(mem));
      } else {
        ADD_FAILURE() << "unexpected control message " << message->index();
      }
    }
    return added;
  }
  const tracks::MemTrack* track(std::vector<std::pair<std::string, std::unique_ptr<tracks::MemTrack>>>& added,
                                const std::string& tag) {
    for (auto& [name, t] : added) {
      if (name == tag) return t.get();
    }
    return nullptr;
  }
};

std::vector<float> decode(const fs::path& path) {
  auto result = description_to_stream_tag_and_data(path, {});
  EXPECT_TRUE(result) << path;
  if (!result) return {};
  EXPECT_EQ(result->second.stream_spec.sample_format, SampleFormat::Float);
  return result->second.samples.value_or(std::vector<float>{});
}

TEST(WavDecoding, IntegersScaleByTheirBitDepthAndFloatsPassUnchanged) {
  struct Case {
    WavEncoding encoding;
    std::uint16_t bits;
    std::vector<std::int32_t> values;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {WavEncoding::Pcm8, 8, {64, -128, 127, 1, 0, -1}, {0.5f, -1.0f, 127.0f / 128, 1.0f / 128, 0.0f, -1.0f / 128}},
      {WavEncoding::Pcm16, 16, {16384, -32768, 32767, 1, 0, -1},
       {0.5f, -1.0f, 32767.0f / 32768, 1.0f / 32768, 0.0f, -1.0f / 32768}},
      {WavEncoding::Pcm24, 24, {4194304, -8388608, 8388607, 1, 0, -1},
       {0.5f, -1.0f, 8388607.0f / 8388608, std::ldexp(1.0f, -23), 0.0f, -std::ldexp(1.0f, -23)}},
      {WavEncoding::Pcm32, 32, {1073741824, std::numeric_limits<std::int32_t>::min(), 1, 2147483647, 0, -1},
       {0.5f, -1.0f, std::ldexp(1.0f, -31), 1.0f, 0.0f, -std::ldexp(1.0f, -31)}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    fs::path path = dir / ("int" + std::to_string(c.bits) + ".wav");
    testing_support::write_wav_int(path, c.values, 2, 44100, c.encoding);
    auto result = description_to_stream_tag_and_data(path, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, "int" + std::to_string(c.bits) + ".wav");
    EXPECT_EQ(result->second.stream_spec, (StreamSpec{SampleFormat::Float, 44100, c.bits, 2}));
    EXPECT_EQ(result->second.samples, c.expected);
  }

  std::vector<float> floats = {0.25f, -0.75f, 3.5f, -1e-7f, 1.0f, std::numeric_limits<float>::max()};
  testing_support::write_wav(dir / "float.wav", floats, 2, 48000, WavEncoding::Float32);
  auto result = description_to_stream_tag_and_data(dir / "float.wav", {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->second.stream_spec, (StreamSpec{SampleFormat::Float, 48000, 32, 2}));
  EXPECT_EQ(result->second.samples, floats);
}

TEST(WavDecoding, StereoFramesStayInterleaved) {
  TempDir dir;
  std::vector<std::int32_t> values(2000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i % 2 == 0 ? i : -i);
  testing_support::write_wav_int(dir / "st.wav", values, 2, 48000, WavEncoding::Pcm16);
  auto samples = decode(dir / "st.wav");
  ASSERT_EQ(samples.size(), 2000u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i], static_cast<float>(values[i]) / 32768.0f) << i;
  }
}

TEST(WavDecoding, MonoAndWideFilesBecomeStereoWithAWarning) {
  LogCapture log("warn");
  TempDir dir;
  testing_support::write_wav_int(dir / "mono.wav", {16384, -16384, 8192}, 1, 48000, WavEncoding::Pcm16);
  testing_support::write_wav(dir / "quad.wav", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, 4);
  EXPECT_THAT(decode(dir / "mono.wav"), ElementsAre(0.5f, 0.5f, -0.5f, -0.5f, 0.25f, 0.25f));
  EXPECT_THAT(decode(dir / "quad.wav"), ElementsAre(0.1f, 0.2f, 0.5f, 0.6f));
  EXPECT_THAT(log.messages(), ElementsAre("File \"mono.wav\" is mono: its samples play in both channels",
                                          "File \"quad.wav\" has 4 channels: only the first two are kept"));
  auto mono = description_to_stream_tag_and_data(dir / "mono.wav", {});
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->second.stream_spec.channels, 2);
  EXPECT_EQ(mono->second.to_mem_track()->num_channels(), 2);
}

TEST(WavDecoding, UnusableFilesAreSkippedWithOneErrorLine) {
  TempDir dir;
  testing_support::write_text(dir / "text.wav", "this is not a RIFF file at all");
  testing_support::write_wav(dir / "upper.WAV", {0.0f, 0.0f}, 2);
  testing_support::write_wav(dir / "song.mp3", {0.0f, 0.0f}, 2);
  testing_support::write_wav(dir / "noext", {0.0f, 0.0f}, 2);
  struct Case {
    std::string name;
    std::string line;
  };
  const Case cases[] = {
      {"upper.WAV", "File is not WAV. Only WAV is supported. Got ext \"WAV\""},
      {"song.mp3", "File is not WAV. Only WAV is supported. Got ext \"mp3\""},
      {"noext", "File is not WAV. Only WAV is supported."},
      {"missing.wav", "Could not read WAV file \"" + (dir / "missing.wav").string() + "\": System error : No such file or directory."},
      {"text.wav", "Could not read WAV file \"" + (dir / "text.wav").string() + "\": Format not recognised."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("error");
    EXPECT_FALSE(description_to_stream_tag_and_data(dir / c.name, {}));
    EXPECT_THAT(log.messages(), ElementsAre(c.line));
  }
}

TEST(WavDecoding, DataThatEndsEarlyKeepsTheFramesRead) {
  LogCapture log("warn");
  TempDir dir;
  testing_support::write_wav(dir / "full.wav", testing_support::ramp(1000), 2, 48000, WavEncoding::Pcm16);
  std::string bytes = testing_support::read_text(dir / "full.wav");
  bytes.resize(bytes.size() - 400 * 4);  // cut 400 frames off the end
  testing_support::write_text(dir / "cut.wav", bytes);
  auto samples = decode(dir / "cut.wav");
  auto full = decode(dir / "full.wav");
  ASSERT_EQ(samples.size(), 1200u);
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), full.begin()));
  for (const auto& message : log.messages()) EXPECT_THAT(message, HasSubstr("cut.wav"));
}

TEST(WavDecoding, PublicTestFilesNeverCrashTheDecoder) {
  SORVANE_TESTDATA_OR_SKIP(base, "wav");
  LogCapture log("off");
  struct Folder {
    std::string path;
    std::size_t decoded = 0, skipped = 0;
  };
  std::vector<Folder> folders = {{"wavefile-gem/wave/valid"}, {"wavefile-gem/wave/invalid"},
                                 {"wavefile-gem/wave/unsupported"}, {"hound/testsamples"},
                                 {"hound/testsamples/fuzz"}};
  for (auto& folder : folders) {
    for (const auto& entry : fs::directory_iterator(base / folder.path)) {
      if (entry.path().extension() != ".wav") continue;
      auto result = description_to_stream_tag_and_data(entry.path(), {});
      if (!result) {
        ++folder.skipped;
        continue;
      }
      ++folder.decoded;
      const auto& samples = *result->second.samples;
      EXPECT_EQ(samples.size() % 2, 0u) << entry.path();
      EXPECT_EQ(result->second.stream_spec.channels, 2) << entry.path();
    }
  }
  // Most valid files decode; most invalid ones are refused (libsndfile forgives a few).
  EXPECT_GT(folders[0].decoded, 60u);
  EXPECT_GT(folders[1].skipped, 10u);
  EXPECT_GT(folders[3].decoded, 10u);
}

// ---- load_album ----

TEST(LoadAlbum, PathsThatAreNotAlbums) {
  LogCapture log("off");
  TempDir dir;
  fs::create_directories(dir / "night_walk");
  testing_support::write_text(dir / "plain", "x");
  fs::create_directories(dir / "other");
  testing_support::write_text(dir / "other" / "night_walk.json", "{}");
  for (std::string path : {(dir / "night_walk").string(), (dir / "plain").string(), std::string("/"),
                           (dir / "absent").string(), (dir / "other").string(), (dir / "night_walk/..").string()}) {
    LoadRig rig;
    auto result = rig.engine->load_album(path);
    ASSERT_FALSE(result) << path;
    EXPECT_TRUE(std::holds_alternative<NotAnAlbum>(result.error())) << path;
    EXPECT_EQ(rig.mixers.size(), 1u) << "a new mixer starts before any check";
  }
}

TEST(LoadAlbum, DescriptionErrors) {
  LogCapture log("off");
  TempDir dir;
  fs::create_directories(dir / "broken");
  testing_support::write_text(dir / "broken" / "broken.json", "{\n  \"version\": 1,\n");
  fs::create_directories(dir / "dir" / "dir.json");
  LoadRig rig;
  auto broken = rig.engine->load_album((dir / "broken").string());
  ASSERT_FALSE(broken);
  ASSERT_TRUE(std::holds_alternative<DescriptionMalformed>(broken.error()));
  EXPECT_THAT(to_string(broken.error()), testing::MatchesRegex("Album description malformed: .* at line [0-9]+ column [0-9]+"));

  auto directory = rig.engine->load_album((dir / "dir").string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(to_string(directory.error()), "Is a directory");
}

TEST(LoadAlbum, LoadsDecodesAndHandsTracksToTheNewMixer) {
  LogCapture log("error");
  TempDir dir;
  auto album = testing_support::write_album(
      dir.path(), "night_walk",
      {AlbumTrack{"drums.wav", "Drums", R"("start": true, "trackType": "Leader")", testing_support::ramp(600)},
       AlbumTrack{"cover.mp3", "Cover", "", {0.0f, 0.0f}},
       AlbumTrack{"gone.wav", "Gone", "", {}, 2, 48000, WavEncoding::Float32, false},
       AlbumTrack{"sub/bass.wav", "Bass", "", testing_support::ramp(300, 1), 1, 44100, WavEncoding::Pcm16}},
      {44100.0f, R"([{"locationId": 4, "longitude": 13.4, "latitude": 52.5, "radius": 0.2}])"});
  LoadRig rig;
  auto names = rig.engine->load_album(album.string());
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("Drums", "Cover", "Gone", "Bass"));
  EXPECT_EQ(rig.engine->sample_rate(), 44100.0f);
  ASSERT_EQ(rig.engine->locations().size(), 1u);
  EXPECT_EQ(rig.engine->locations()[0].id, 4u);

  // The table keeps each decoded track without its samples, keyed by file name.
  EXPECT_EQ(rig.engine->tracks().size(), 2u);
  ASSERT_TRUE(rig.engine->tracks().contains("drums.wav"));
  EXPECT_FALSE(rig.engine->tracks().at("drums.wav").samples.has_value());
  EXPECT_EQ(rig.engine->tracks().at("drums.wav").description->display_name, "Drums");

  float rate = 0.0f;
  auto added = rig.added_tracks(&rate);
  EXPECT_EQ(rate, 44100.0f);
  ASSERT_EQ(added.size(), 2u);
  const auto* drums = rig.track(added, "drums.wav");
  const auto* bass = rig.track(added, "bass.wav");
  ASSERT_TRUE(drums && bass);
  EXPECT_EQ(drums->source_data().size(), 1200u);
  EXPECT_EQ(drums->track_state(), tracks::TrackState::Playing);
  EXPECT_EQ(drums->track_type(), vorla_descriptions::TrackType::Leader);
  EXPECT_EQ(bass->source_data().size(), 600u);  // mono duplicated
  EXPECT_EQ(bass->track_state(), tracks::TrackState::Dormant);

  // Metering was cleared by the mixer change and again by the load.
  std::vector<std::size_t> meter_messages;
  while (auto m = rig.meter_receiver.try_recv()) meter_messages.push_back(m->index());
  EXPECT_THAT(meter_messages, ElementsAre(2u, 2u));

  auto messages = log.messages();
  EXPECT_THAT(messages, testing::Contains("File is not WAV. Only WAV is supported. Got ext \"mp3\""));
  EXPECT_THAT(messages, testing::Contains(testing::StartsWith("Could not read WAV file \"" + (album / "gone.wav").string())));
}

TEST(LoadAlbum, InfoLinesTellTheStory) {
  LogCapture log("vorla::engine=info,vorla::interface=info");
  TempDir dir;
  auto album = testing_support::write_album(dir.path(), "walk", {AlbumTrack{"a.wav", "A", "", {0.5f, 0.5f}}});
  LoadRig rig;
  ASSERT_TRUE(rig.engine->load_album(album.string()));
  auto messages = log.messages();
  // The first load finds no mixer to end, so it says nothing about one.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "Loading album \"" + album.string() + "\"");
  EXPECT_THAT(messages[1], testing::StartsWith("Album description read: AlbumDescription { version: 1, album_name: \"walk\""));
  EXPECT_EQ(messages[2], "Adding track \"" + (album / "a.wav").string() + "\"");
  EXPECT_EQ(messages[3], "Adding track a.wav to mixer");
}

TEST(LoadAlbum, OnlyAMixerThatRanAndIsGoneGetsTheStopAndKillFailureLines) {
  LogCapture log("error");
  TempDir dir;
  auto album = testing_support::write_album(dir.path(), "walk", {AlbumTrack{"a.wav", "A", "", {0.5f, 0.5f}}});
  LoadRig rig;
  ASSERT_TRUE(rig.engine->load_album(album.string()));
  EXPECT_TRUE(log.messages().empty()) << "the first load has no mixer to end";

  ASSERT_TRUE(rig.engine->load_album(album.string()));
  EXPECT_TRUE(log.messages().empty()) << "a running mixer takes Stop and Kill";
  std::vector<std::size_t> first_mixer;
  while (auto m = rig.mixers[0].control.try_recv()) first_mixer.push_back(m->index());
  EXPECT_THAT(first_mixer, ElementsAre(3u, 4u, 2u, 5u));  // SampleRate, AddTrack, Stop, Kill

  rig.mixers[1] = {};  // the second mixer ended on its own: its channels are gone
  ASSERT_TRUE(rig.engine->load_album(album.string()));
  EXPECT_THAT(log.messages(),
              ElementsAre("Engine error sending Stop message to mixer: sending on a disconnected channel",
                          "Engine error sending Kill message to mixer: sending on a disconnected channel"));
}

TEST(LoadAlbum, MemoryTracksAreConfiguredFromTheirDescriptions) {
  LogCapture log("error");
  TempDir dir;
  const std::string params =
      R"("parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [1, 2, 3], "curve": "Linear"},
          "gain": 0.5, "maxTriggers": 3})";
  auto album = testing_support::write_album(
      dir.path(), "cfg",
      {AlbumTrack{"plain.wav", "", "", {0.1f, 0.2f}},
       AlbumTrack{"sensor.wav", "",
                  R"("trackType": "Sensor", "trigger": "Velocity", "plugIns": ["FadeOnVelocity"], "start": false)",
                  {0.1f, 0.2f}},
       AlbumTrack{"gated.wav", "", R"("plugIns": ["OnlyOnAccel", "Gain"], )" + params, {0.1f, 0.2f}},
       AlbumTrack{"leader.wav", "",
                  R"("trackType": "Leader", "holdTime": 2.5, "playback": "Odd", "groupIds": [1, 2],
                     "syncTriggers": [{"pos": 4800, "group_id": 1}], "locationIds": [4, -2])",
                  {0.1f, 0.2f}},
       AlbumTrack{"from.wav", "", R"("playback": "3")", {0.1f, 0.2f}},
       AlbumTrack{"odd.wav", "", R"("playback": "odd")", {0.1f, 0.2f}}});
  LoadRig rig;
  ASSERT_TRUE(rig.engine->load_album(album.string()));
  auto added = rig.added_tracks();
  ASSERT_EQ(added.size(), 6u);
  using vorla_descriptions::LoopPlayBack;

  const auto* plain = rig.track(added, "plain.wav");
  EXPECT_EQ(plain->track_state(), tracks::TrackState::Dormant);
  EXPECT_EQ(plain->track_type(), vorla_descriptions::TrackType::Group);
  EXPECT_EQ(plain->params(), nullptr);
  EXPECT_FALSE(plain->plug_ins().has_value());
  EXPECT_EQ(plain->playback(), LoopPlayBack{});
  EXPECT_EQ(plain->num_channels(), 2);

  const auto* sensor = rig.track(added, "sensor.wav");
  EXPECT_EQ(sensor->track_type(), vorla_descriptions::TrackType::Sensor);
  EXPECT_EQ(sensor->get_trigger_sensor(), vorla_descriptions::Sensor::Velocity);
  ASSERT_TRUE(sensor->plug_ins().has_value());
  EXPECT_EQ(sensor->plug_ins()->size(), 1u);
  ASSERT_NE(sensor->params(), nullptr);
  EXPECT_EQ(*sensor->params(), vorla_descriptions::PlugInParameters{});  // the defaults

  const auto* gated = rig.track(added, "gated.wav");
  EXPECT_EQ(gated->plug_ins()->size(), 2u);
  ASSERT_NE(gated->params(), nullptr);
  EXPECT_EQ(gated->params()->gain, 0.5f);
  EXPECT_EQ(gated->params()->max_triggers, std::optional<std::uint8_t>(3));

  const auto* leader = rig.track(added, "leader.wav");
  EXPECT_EQ(leader->hold_time(), 2.5f);
  EXPECT_EQ(leader->playback().kind, LoopPlayBack::Kind::Odd);
  EXPECT_THAT(leader->group_ids(), ElementsAre(1, 2));
  ASSERT_NE(leader->location_ids(), nullptr);
  EXPECT_THAT(*leader->location_ids(), ElementsAre(4, -2));
  ASSERT_TRUE(leader->sync_triggers().has_value());
  EXPECT_EQ(leader->sync_triggers()->at(0).pos, 4800u);

  EXPECT_EQ(rig.track(added, "from.wav")->playback(), (LoopPlayBack{LoopPlayBack::Kind::FromLoop, 3}));
  EXPECT_EQ(rig.track(added, "odd.wav")->playback(), LoopPlayBack{});  // unknown text keeps All
  auto messages = log.messages();
  EXPECT_THAT(messages, ElementsAre("Unknown LoopPlayBack variant invalid digit found in string"));
}

TEST(LoadAlbum, ALaterDescriptionOfTheSameFileWins) {
  LogCapture log("off");
  TempDir dir;
  auto album = testing_support::write_album(
      dir.path(), "dup",
      {AlbumTrack{"a.wav", "First", R"("start": false)", {0.1f, 0.2f}},
       AlbumTrack{"a.wav", "Second", R"("start": true)", {0.1f, 0.2f}}});
  LoadRig rig;
  auto names = rig.engine->load_album(album.string());
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("First", "Second"));
  auto added = rig.added_tracks();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].second->track_state(), tracks::TrackState::Playing);
  EXPECT_EQ(rig.engine->tracks().at("a.wav").description->display_name, "Second");
}

TEST(LoadAlbum, ADifferingSampleRateIsNamed) {
  LogCapture log("warn");
  TempDir dir;
  auto album = testing_support::write_album(dir.path(), "rates",
                                            {AlbumTrack{"slow.wav", "", "", {0.1f, 0.2f}, 2, 22050}});
  LoadRig rig;
  ASSERT_TRUE(rig.engine->load_album(album.string()));
  EXPECT_THAT(log.messages(), testing::Contains("File \"slow.wav\" has sample rate 22050 Hz; the album plays at 48000 Hz"));
}

TEST(LoadAlbum, AFailedLoadEndsThePlayingAlbumAndKeepsItsSettings) {
  LogCapture log("off");
  TempDir dir;
  auto album = testing_support::write_album(
      dir.path(), "first", {AlbumTrack{"a.wav", "A", "", {0.1f, 0.2f}}},
      {22050.0f, R"([{"locationId": 9, "longitude": 1, "latitude": 2, "radius": 3}])"});
  LoadRig rig;
  ASSERT_TRUE(rig.engine->load_album(album.string()));
  ASSERT_EQ(rig.added_tracks().size(), 1u);

  EXPECT_FALSE(rig.engine->load_album((dir / "nothing").string()));
  ASSERT_EQ(rig.mixers.size(), 2u);
  std::vector<std::size_t> old_messages;
  while (auto m = rig.mixers[0].control.try_recv()) old_messages.push_back(m->index());
  EXPECT_THAT(old_messages, ElementsAre(2u, 5u));  // Stop, Kill
  EXPECT_EQ(rig.mixers[0].control.try_recv().error(), support::channel::RecvError::Disconnected);
  EXPECT_TRUE(rig.added_tracks().empty());
  EXPECT_TRUE(rig.engine->tracks().empty());
  EXPECT_EQ(rig.engine->sample_rate(), 22050.0f);
  EXPECT_EQ(rig.engine->locations().size(), 1u);

  // An album without locations keeps the ones loaded before.
  auto second = testing_support::write_album(dir.path(), "second", {AlbumTrack{"b.wav", "B", "", {0.1f, 0.2f}}});
  ASSERT_TRUE(rig.engine->load_album(second.string()));
  EXPECT_EQ(rig.engine->locations().size(), 1u);
  EXPECT_EQ(rig.engine->sample_rate(), 48000.0f);
}

}  // namespace
