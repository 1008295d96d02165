#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_rig.hpp"
#include "testing/album.hpp"
#include "testing/allocations.hpp"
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
    bool tracks_in = false;
    while (auto message = mixers.back().control.try_recv()) {
      if (auto* sample_rate = std::get_if<mixer::message::SampleRate>(&*message)) {
        EXPECT_TRUE(added.empty()) << "SampleRate must come before the tracks";
        if (rate != nullptr) *rate = sample_rate->rate;
      } else if (std::holds_alternative<mixer::message::TracksIn>(*message)) {
        EXPECT_FALSE(tracks_in) << "one TracksIn per load";
        tracks_in = true;
      } else if (auto* add = std::get_if<mixer::message::AddTrack>(&*message)) {
        EXPECT_FALSE(tracks_in) << "a track after TracksIn";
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
  return result->second.samples ? result->second.samples->to_floats() : std::vector<float>{};
}


// Where a WAV file's data chunk header starts.
std::size_t data_chunk_offset(const std::string& bytes) {
  std::size_t offset = 12;
  while (offset + 8 <= bytes.size() && bytes.compare(offset, 4, "data") != 0) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + offset + 4, 4);
    offset += 8 + size + (size & 1);
  }
  EXPECT_LE(offset + 8, bytes.size()) << "no data chunk";
  return offset;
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
  ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "device.wav");
  fs::create_directories(dir / "folder.wav");
  testing_support::write_wav(dir / "nul", {0.0f, 0.0f}, 2);
  const std::string nul_name("nul\0.wav", 8);
  const std::string long_name = std::string(5000, 'a') + ".wav";
  // 100 000 empty JUNK chunks before "fmt ": the decoder stops looking long before the data.
  {
    // 16-bit PCM: RIFF, "fmt " and "data" only.
    testing_support::write_wav(dir / "plain", {0.0f, 0.0f}, 2, 48000, WavEncoding::Pcm16);
    const std::string tiny = testing_support::read_text(dir / "plain");
    ASSERT_EQ(tiny.compare(12, 4, "fmt "), 0);
    std::string crowded = tiny.substr(0, 12);
    for (int k = 0; k < 100000; ++k) crowded += std::string("JUNK\0\0\0\0", 8);
    crowded += tiny.substr(12);
    const auto riff_size = static_cast<std::uint32_t>(crowded.size() - 8);
    std::memcpy(crowded.data() + 4, &riff_size, 4);
    testing_support::write_text(dir / "crowded.wav", crowded);
  }
  struct Case {
    std::string name;
    std::string line;
  };
  const Case cases[] = {
      {"upper.WAV", "File is not WAV. Only WAV is supported. Got ext \"WAV\""},
      {"song.mp3", "File is not WAV. Only WAV is supported. Got ext \"mp3\""},
      {"noext", "File is not WAV. Only WAV is supported."},
      {"missing.wav", "Could not read WAV file \"" + (dir / "missing.wav").string() + "\": No such file or directory"},
      // Reading would block for ever, or never end.
      {"pipe.wav", "Could not read WAV file \"" + (dir / "pipe.wav").string() + "\": not a regular file"},
      {"device.wav", "Could not read WAV file \"" + (dir / "device.wav").string() + "\": not a regular file"},
      {"folder.wav", "Could not read WAV file \"" + (dir / "folder.wav").string() + "\": Is a directory"},
      // The system would open "nul" instead.
      {nul_name, "Could not read WAV file \"" + (dir / "nul").string() + "\\0.wav\": the path holds a NUL byte"},
      {"text.wav", "Could not read WAV file \"" + (dir / "text.wav").string() + "\": Format not recognised."},
      // A name longer than any path the system opens is shown by its first 4096 bytes.
      {long_name, "Could not read WAV file \"" + (dir / long_name).string().substr(0, 4096) + "\"... (" +
                      std::to_string((dir / long_name).string().size()) + " bytes): File name too long"},
      {"crowded.wav", "Could not read WAV file \"" + (dir / "crowded.wav").string() +
                          "\": Error in WAV file. 100001 chunks come before the 'data' chunk: too many to look through "
                          "(a WAV file has a handful)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("error");
    EXPECT_FALSE(description_to_stream_tag_and_data(dir / c.name, {}));
    EXPECT_THAT(log.messages(), ElementsAre(c.line));
  }
}

// Found by fuzzing: libsndfile reads a LIST sub-chunk that claims 4 GiB again and again, for ever,
// and the album load (holding the engine) with it. Such a file is refused; a LIST of ordinary
// sub-chunks still loads. Found again later (an RF64 file): libsndfile reads a sub-chunk that
// starts before the end of the LIST whole, so its id and size may lie past that end.
TEST(WavDecoding, AListSubChunkClaimingGigabytesIsRefusedInsteadOfHangingTheLoad) {
  TempDir dir;
  auto little = [](std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
  };
  // after_list: bytes between the end the LIST declares and the data chunk.
  auto wav_with_list = [&](const std::string& list_body, const std::string& after_list = "",
                           const std::string& container = "RIFF") {
    const std::string fmt = "fmt " + little(16) + std::string("\x01\x00\x01\x00", 4) + little(48000) + little(96000) +
                            std::string("\x02\x00\x10\x00", 4);
    const std::string data = "data" + little(8) + std::string("\x01\x00\x02\x00\x03\x00\x04\x00", 8);
    const std::string body =
        "WAVE" + fmt + "LIST" + little(static_cast<std::uint32_t>(list_body.size())) + list_body + after_list + data;
    return container + little(static_cast<std::uint32_t>(body.size())) + body;
  };
  testing_support::write_text(dir / "endless.wav", wav_with_list("INFOzzzz" + little(0xFFFFFFF7u) + "abcd"));
  testing_support::write_text(dir / "endless-info.wav", wav_with_list("INFOISFT" + little(0x80000000u) + "abcd"));
  // The LIST ends right after the sub-chunk's id (or within it); its size follows.
  testing_support::write_text(dir / "size-after-end.wav", wav_with_list("INFOadtlabcd", little(0xFFFFFFF0u)));
  testing_support::write_text(dir / "id-across-end.wav", wav_with_list("INFOadtlab", "cd" + little(0xFFFFFFF0u)));
  testing_support::write_text(dir / "size-after-end-rf64.wav",
                              wav_with_list("INFOadtlabcd", little(0xFFFFFFF0u), "RF64"));
  testing_support::write_text(dir / "named.wav", wav_with_list("INFOISFT" + little(5) + std::string("seed\0\0", 6)));
  // libsndfile goes on from where its LIST parse leaves it, not from the LIST's declared end; a LIST
  // met from there, and only from there, holds the endless sub-chunk.
  const std::string hidden = "LIST" + little(16) + "INFOzzzz" + little(0xFFFFFFF7u) + "abcd";
  // The last sub-chunk's size lies past the LIST's end: read, found too big, and not gone back over.
  testing_support::write_text(dir / "past-end.wav", wav_with_list("INFOadtlzzzz", little(100) + hidden));
  // A LIST of under 4 bytes moves back by 4 less its size after its first id (an RF64 file has no
  // padding byte to make up for it).
  testing_support::write_text(dir / "short-list-rf64.wav", wav_with_list("x", hidden, "RF64"));
  // A data marker inside a LIST is backed out of and read as the data chunk, whose end is inside.
  testing_support::write_text(dir / "data-inside-list.wav", wav_with_list("INFOdata" + little(4) + "wxyz" + hidden));

  const struct {
    std::string name;
    std::string line;
  } refused[] = {
      {"endless.wav", "Could not read WAV file \"" + (dir / "endless.wav").string() +
                          "\": its LIST chunk holds a sub-chunk \"zzzz\" of 4294967287 bytes, more than a header "
                 "can hold"},
      {"endless-info.wav", "Could not read WAV file \"" + (dir / "endless-info.wav").string() +
                               "\": its LIST chunk holds a sub-chunk \"ISFT\" of 2147483648 bytes, more than a header "
                               "can hold"},
      {"size-after-end.wav", "Could not read WAV file \"" + (dir / "size-after-end.wav").string() +
                                 "\": its LIST chunk holds a sub-chunk \"abcd\" of 4294967280 bytes, more than a "
                                 "header can hold"},
      {"id-across-end.wav", "Could not read WAV file \"" + (dir / "id-across-end.wav").string() +
                                "\": its LIST chunk holds a sub-chunk \"abcd\" of 4294967280 bytes, more than a "
                                "header can hold"},
      {"size-after-end-rf64.wav", "Could not read WAV file \"" + (dir / "size-after-end-rf64.wav").string() +
                                      "\": its LIST chunk holds a sub-chunk \"abcd\" of 4294967280 bytes, more than "
                                      "a header can hold"},
      {"past-end.wav", "Could not read WAV file \"" + (dir / "past-end.wav").string() +
                 "\": its LIST chunk holds a sub-chunk \"zzzz\" of 4294967287 bytes, more than a header "
                 "can hold"},
      {"short-list-rf64.wav", "Could not read WAV file \"" + (dir / "short-list-rf64.wav").string() +
                 "\": its LIST chunk holds a sub-chunk \"zzzz\" of 4294967287 bytes, more than a header "
                 "can hold"},
      {"data-inside-list.wav", "Could not read WAV file \"" + (dir / "data-inside-list.wav").string() +
                 "\": its LIST chunk holds a sub-chunk \"zzzz\" of 4294967287 bytes, more than a header "
                 "can hold"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    LogCapture log("error");
    EXPECT_FALSE(description_to_stream_tag_and_data(dir / c.name, {}));
    EXPECT_THAT(log.messages(), ElementsAre(c.line));
  }
  LogCapture log("error");
  auto named = description_to_stream_tag_and_data(dir / "named.wav", {});
  ASSERT_TRUE(named) << testing::PrintToString(log.messages());
  ASSERT_TRUE(named->second.samples);
  EXPECT_EQ(named->second.samples->size(), 8u) << "four mono frames, as stereo";

  // An RF64 file whose ds64 chunk claims 2^63 - 1 bytes of data: the walk before libsndfile stops
  // at the file's end (its sum once overflowed), and the four frames there play.
  auto little_64 = [&](std::uint64_t value) {
    return little(static_cast<std::uint32_t>(value)) + little(static_cast<std::uint32_t>(value >> 32));
  };
  const std::string fmt = "fmt " + little(16) + std::string("\x01\x00\x02\x00", 4) + little(48000) + little(192000) +
                          std::string("\x04\x00\x10\x00", 4);
  const std::string huge = "RF64" + little(0xFFFFFFFFu) + "WAVE" + "ds64" + little(28) + little_64(80) +
                           little_64(0x7FFFFFFFFFFFFFFFull) + little_64(4) + little(0) + fmt + "data" +
                           little(0xFFFFFFFFu) + std::string(16, '\x01');
  testing_support::write_text(dir / "huge-ds64.wav", huge);
  auto claimed = description_to_stream_tag_and_data(dir / "huge-ds64.wav", {});
  ASSERT_TRUE(claimed) << testing::PrintToString(log.messages());
  ASSERT_TRUE(claimed->second.samples);
  EXPECT_EQ(claimed->second.samples->size(), 8u) << "four stereo frames";
}

TEST(WavDecoding, DataThatEndsBeforeItsDeclaredSizeKeepsTheFramesReadAndSaysSo) {
  TempDir dir;
  // 1000 stereo 16-bit frames: 4 bytes each.
  testing_support::write_wav(dir / "full.wav", testing_support::ramp(1000), 2, 48000, WavEncoding::Pcm16);
  const std::string full_bytes = testing_support::read_text(dir / "full.wav");
  const std::vector<float> full = decode(dir / "full.wav");
  ASSERT_EQ(full.size(), 2000u);
  const std::size_t data_size_at = data_chunk_offset(full_bytes) + 4;

  struct Case {
    std::string name;
    std::size_t cut_bytes;                 // taken off the end of the file
    std::optional<std::uint32_t> declared;  // the data chunk's size field, when rewritten
    std::size_t frames;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"whole.wav", 0, std::nullopt, 1000, {}},
      {"cut.wav", 400 * 4, std::nullopt, 600,
       {"File \"cut.wav\" ends early: 600 of 1000 frames read; keeping the frames read"}},
      {"mid_frame.wav", 2, std::nullopt, 999,
       {"File \"mid_frame.wav\" ends early: 999 of 1000 frames read; keeping the frames read"}},
      {"mid_sample.wav", 5, std::nullopt, 998,
       {"File \"mid_sample.wav\" ends early: 998 of 1000 frames read; keeping the frames read"}},
      // A writer that did not know the length declares none: nothing is missing.
      {"unknown_size.wav", 0, 0xFFFFFFFFu, 1000, {}},
      {"declares_more.wav", 0, 4000u + 4 * 24, 1000,
       {"File \"declares_more.wav\" ends early: 1000 of 1024 frames read; keeping the frames read"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = full_bytes.substr(0, full_bytes.size() - c.cut_bytes);
    if (c.declared) std::memcpy(bytes.data() + data_size_at, &*c.declared, 4);
    testing_support::write_text(dir / c.name, bytes);
    LogCapture log("warn");
    auto samples = decode(dir / c.name);
    ASSERT_EQ(samples.size(), c.frames * 2);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), full.begin()));
    EXPECT_EQ(log.messages(), c.warnings);
  }
}

TEST(WavDecoding, AnRf64FileCutShortSaysItEndsEarly) {
  TempDir dir;
  // RF64 keeps the data size in its ds64 chunk.
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
  {
    SNDFILE* file = sf_open((dir / "full.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> ramp = testing_support::ramp(500);
    sf_writef_float(file, ramp.data(), 500);
    sf_close(file);
  }
  std::string bytes = testing_support::read_text(dir / "full.wav");
  ASSERT_EQ(bytes.compare(0, 4, "RF64"), 0);
  bytes.resize(bytes.size() - 100 * 4);
  testing_support::write_text(dir / "cut.wav", bytes);
  LogCapture log("warn");
  EXPECT_EQ(decode(dir / "full.wav").size(), 1000u);
  EXPECT_EQ(decode(dir / "cut.wav").size(), 800u);
  EXPECT_THAT(log.messages(),
              ElementsAre("File \"cut.wav\" ends early: 400 of 500 frames read; keeping the frames read"));
}

TEST(WavDecoding, TheCorpusFileWithATruncatedDataChunkSaysItEndsEarly) {
  SORVANE_TESTDATA_OR_SKIP(base, "wav");
  LogCapture log("warn");
  // Its data chunk declares 100000 one-byte frames; 2240 are there.
  auto samples = decode(base / "wavefile-gem/wave/invalid/data_chunk_truncated.wav");
  EXPECT_EQ(samples.size(), 2240u * 2);
  EXPECT_THAT(log.messages(),
              testing::Contains("File \"data_chunk_truncated.wav\" ends early: 2240 of 100000 frames read; "
                                "keeping the frames read"));
}

TEST(WavDecoding, NanSamplesOfAFloatFileBecomeSilenceWithOneWarning) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    int channels;
    std::vector<float> samples;
    std::vector<float> expected;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"stereo.wav", 2, {0.5f, nan, nan, nan, -0.25f, inf}, {0.5f, 0.0f, 0.0f, 0.0f, -0.25f, inf},
       {"File \"stereo.wav\" holds 3 NaN samples; played as silence"}},
      // Counted once per sample of the file, though it plays in both channels.
      {"mono.wav", 1, {nan, 0.5f}, {0.0f, 0.0f, 0.5f, 0.5f},
       {"File \"mono.wav\" is mono: its samples play in both channels",
        "File \"mono.wav\" holds 1 NaN samples; played as silence"}},
      // Only the channels that are played count.
      {"wide.wav", 3, {0.1f, nan, nan, 0.2f, 0.3f, nan}, {0.1f, 0.0f, 0.2f, 0.3f},
       {"File \"wide.wav\" holds 1 NaN samples; played as silence",
        "File \"wide.wav\" has 3 channels: only the first two are kept"}},
      {"clean.wav", 2, {0.1f, -0.1f}, {0.1f, -0.1f}, {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::write_wav(dir / c.name, c.samples, c.channels, 48000, WavEncoding::Float32);
    LogCapture log("warn");
    auto result = description_to_stream_tag_and_data(dir / c.name, {});
    ASSERT_TRUE(result);
    // What the mixer will play.
    auto track = result->second.to_mem_track();
    EXPECT_EQ(track->source_data().to_floats(), c.expected);
    EXPECT_THAT(log.messages(), testing::UnorderedElementsAreArray(c.warnings));
  }
}

TEST(WavDecoding, ReadBuffersAreBoundedBySamplesNotByChannels) {
  LogCapture log("off");
  TempDir dir;
  struct Case {
    int channels;
    std::size_t frames;
  };
  // Before, a read buffer of 8192 frames of every channel: 32 MiB for the first file, 2 MiB for
  // the second.
  const Case cases[] = {{1024, 1}, {64, 2000}, {2, 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    fs::path path = dir / ("ch" + std::to_string(c.channels) + ".wav");
    testing_support::write_wav(path, std::vector<float>(c.frames * static_cast<std::size_t>(c.channels), 0.25f),
                               c.channels);
    testing_support::AllocationCounter counter;
    auto result = description_to_stream_tag_and_data(path, {});
    std::size_t bytes = counter.bytes();
    ASSERT_TRUE(result);
    const std::size_t decoded_bytes = c.frames * 2 * sizeof(float);
    EXPECT_EQ(result->second.samples->size(), c.frames * 2);
    // The decoded samples, one read buffer of at most 64 KiB, and small change.
    EXPECT_LT(bytes, decoded_bytes + 64 * 1024 + 16 * 1024) << bytes;
  }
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
  auto real = testing_support::write_album(dir.path(), "real", {AlbumTrack{"a.wav", "A", "", {0.1f, 0.2f}}});
  // The system would cut the path at the NUL and find the real album.
  const std::string with_nul = real.string() + std::string("\0/junk", 6);
  for (std::string path : {(dir / "night_walk").string(), (dir / "plain").string(), std::string("/"),
                           (dir / "absent").string(), (dir / "other").string(), (dir / "night_walk/..").string(),
                           with_nul}) {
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

  // A FIFO would block the load in open() for ever; a huge file is no description. The sparse
  // file costs no disk and is refused before it is read.
  fs::create_directories(dir / "fifo");
  ASSERT_EQ(mkfifo((dir / "fifo" / "fifo.json").c_str(), 0600), 0);
  fs::create_directories(dir / "device");
  fs::create_symlink("/dev/zero", dir / "device" / "device.json");
  fs::create_directories(dir / "huge");
  testing_support::write_text(dir / "huge" / "huge.json", "{}");
  fs::resize_file(dir / "huge" / "huge.json", (std::uintmax_t{64} << 20) + 1);
  struct Case {
    std::string album;
    std::string text;
  };
  const Case cases[] = {
      {"dir", "Is a directory"},
      {"fifo", "not a regular file"},
      {"device", "not a regular file"},
      {"huge", "description larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.album);
    auto result = rig.engine->load_album((dir / c.album).string());
    ASSERT_FALSE(result);
    ASSERT_TRUE(std::holds_alternative<IoError>(result.error()));
    EXPECT_EQ(to_string(result.error()), c.text);
  }
}

TEST(LoadAlbum, AFifoAmongTheTracksIsSkippedAndTheOthersLoad) {
  LogCapture log("error");
  TempDir dir;
  auto album = testing_support::write_album(
      dir.path(), "piped",
      {AlbumTrack{"a.wav", "A", "", testing_support::ramp(10)},
       AlbumTrack{"pipe.wav", "Pipe", "", {}, 2, 48000, WavEncoding::Float32, false},
       AlbumTrack{"b.wav", "B", "", testing_support::ramp(20)}});
  ASSERT_EQ(mkfifo((album / "pipe.wav").c_str(), 0600), 0);
  LoadRig rig;
  auto names = rig.engine->load_album(album.string());
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("A", "Pipe", "B"));
  auto added = rig.added_tracks();
  ASSERT_EQ(added.size(), 2u);
  ASSERT_NE(rig.track(added, "a.wav"), nullptr);
  ASSERT_NE(rig.track(added, "b.wav"), nullptr);
  EXPECT_EQ(rig.track(added, "b.wav")->source_data().size(), 40u);
  EXPECT_THAT(log.messages(), testing::Contains("Could not read WAV file \"" + (album / "pipe.wav").string() +
                                                "\": not a regular file"));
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
  EXPECT_EQ(drums->source_data().size(), 1102u);  // 600 frames at 48 kHz resampled to 551 at 44.1 kHz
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

TEST(LoadAlbum, TheMirrorHoldsTheLoadedTracksInDescriptionOrderWithTheirLengthsAndRules) {
  LogCapture log("error");
  TempDir dir;
  auto album = testing_support::write_album(
      dir.path(), "mirrored",
      {AlbumTrack{"drums.wav", "Drums", R"("start": true, "trackType": "Leader", "holdTime": 1.5)",
                  testing_support::ramp(600)},
       AlbumTrack{"gone.wav", "Gone", "", {}, 2, 48000, WavEncoding::Float32, false},
       AlbumTrack{"pad.wav", "Pad", R"("plugIns": ["Gain"], "groupIds": [2, 3])", testing_support::ramp(300, 1), 1}},
      {48000.0f, R"([{"locationId": 4, "longitude": 13.4, "latitude": 52.5, "radius": 0.2}])"});
  LoadRig rig;
  EXPECT_FALSE(rig.engine->mirror().album);
  ASSERT_TRUE(rig.engine->load_album(album.string()));
  const auto& mirror = rig.engine->mirror();
  EXPECT_EQ(mirror.album_loads, 1u);
  EXPECT_FALSE(mirror.playing) << "a new mixer starts idle";
  ASSERT_TRUE(mirror.album);
  EXPECT_EQ(mirror.album->name, "mirrored");
  EXPECT_EQ(mirror.album->sample_rate, 48000.0f);
  ASSERT_EQ(mirror.album->locations.size(), 1u);
  ASSERT_EQ(mirror.album->tracks.size(), 2u) << "the file that could not be read is not mirrored";
  const TrackMirror& drums = mirror.album->tracks[0];
  const TrackMirror& pad = mirror.album->tracks[1];
  EXPECT_EQ(drums.tag, "drums.wav");
  EXPECT_EQ(drums.frames, 600u);
  EXPECT_EQ(drums.hold_time, 1.5f);
  EXPECT_FALSE(drums.parameters) << "no plug-ins, no parameters";
  EXPECT_EQ(pad.tag, "pad.wav");
  EXPECT_EQ(pad.frames, 300u) << "a mono file's frames";
  EXPECT_THAT(pad.description.group_ids, ElementsAre(2, 3));
  EXPECT_EQ(pad.parameters, vorla_descriptions::PlugInParameters{}) << "a plug-in brings the default rules";

  // A load that fails leaves no album behind, and the count of loads stays; the album changed.
  const std::uint64_t changes = rig.engine->mirror().album_changes;
  ASSERT_FALSE(rig.engine->load_album((dir.path() / "missing").string()));
  EXPECT_FALSE(rig.engine->mirror().album);
  EXPECT_EQ(rig.engine->mirror().album_loads, 1u);
  EXPECT_GT(rig.engine->mirror().album_changes, changes);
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
  EXPECT_THAT(first_mixer, ElementsAre(3u, 4u, 6u, 2u, 5u));  // SampleRate, AddTrack, TracksIn, Stop, Kill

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
  // Resampled to a rate the outputs play: an info line; an album rate they refuse: the file plays
  // at the album's rate, with a warning.
  struct Case {
    float album_rate;
    std::string level;
    std::string line;
  };
  const Case cases[] = {
      {48000.0f, "info", "File \"slow.wav\" has sample rate 22050 Hz; resampled to 48000 Hz"},
      {1000.0f, "warn", "File \"slow.wav\" has sample rate 22050 Hz; the album plays at 1000 Hz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.album_rate);
    LogCapture log(c.level);
    TempDir dir;
    auto album = testing_support::write_album(dir.path(), "rates",
                                              {AlbumTrack{"slow.wav", "", "", {0.1f, 0.2f}, 2, 22050}},
                                              {c.album_rate, ""});
    LoadRig rig;
    ASSERT_TRUE(rig.engine->load_album(album.string()));
    EXPECT_THAT(log.messages(), testing::Contains(c.line));
  }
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


TEST(LoadAlbum, EveryLoadTellsItsMixerThatTracksFollowAndEndsWithTracksIn) {
  LogCapture log("off");
  TempDir dir;
  auto album = testing_support::write_album(dir.path(), "walk", {AlbumTrack{"a.wav", "A", "", {0.5f, 0.5f}},
                                                                 AlbumTrack{"b.wav", "B", "", {0.5f, 0.5f}}});
  LoadRig rig;
  ASSERT_TRUE(rig.engine->load_album(album.string()));
  ASSERT_EQ(rig.mixers.size(), 1u);
  EXPECT_TRUE(rig.mixers[0].tracks_follow);
  std::vector<std::size_t> loaded;
  while (auto m = rig.mixers[0].control.try_recv()) loaded.push_back(m->index());
  EXPECT_THAT(loaded, ElementsAre(3u, 4u, 4u, 6u));  // SampleRate, AddTrack, AddTrack, TracksIn

  // A load that fails before any track ends with it too, or its mixer would wait for ever.
  EXPECT_FALSE(rig.engine->load_album((dir / "nothing").string()));
  ASSERT_EQ(rig.mixers.size(), 2u);
  EXPECT_TRUE(rig.mixers[1].tracks_follow);
  std::vector<std::size_t> failed;
  while (auto m = rig.mixers[1].control.try_recv()) failed.push_back(m->index());
  EXPECT_THAT(failed, ElementsAre(6u));
}

}  // namespace
