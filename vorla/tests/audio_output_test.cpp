/*
 * Checks the path that samples take from the mixer's ring through the render callback into an
 * output unit, and how the units answer bad rates, bad paths and a full disk. Test data is a
 * running count, sample k of a stream holding k + 1, so a lost, doubled or reordered sample shows
 * as a wrong value at a known index. Units are driven in the order initialize, set format, set
 * callback, start, stop. They call back on another thread, so tests wait on an atomic call count
 * and read the plain counters after the unit has stopped.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/process.hpp"
#include "vorla/audio_engines/coreaudio_engine.hpp"
#include "vorla/audio_engines/data_callback.hpp"
#include "vorla/mixer/output_handler.hpp"
#include "vorla/audio_engines/output_unit.hpp"

namespace {

namespace ae = vorla::audio_engines;
using vorla::mixer::MixerOutputHandler;
using ::testing::HasSubstr;

// Negative, so it cannot be mistaken for a sample of the running count, which starts at 1.
constexpr float UNTOUCHED = -7.0f;  // what the "platform" put in the buffer before the callback

// Members are built in this order and handler is built from ring and signal, so both must stay
// declared before it. The shared pointers let a test look at the ring after the handler has taken
// from it.
struct Rendering {
  std::shared_ptr<vorla::mixer::SampleRing> ring;
  std::shared_ptr<vorla::mixer::ConsumptionSignal> signal = std::make_shared<vorla::mixer::ConsumptionSignal>();
  MixerOutputHandler handler;

  explicit Rendering(std::size_t capacity)
      : ring(std::make_shared<vorla::mixer::SampleRing>(capacity)), handler(ring, signal) {}

  // Pushes first, first + 1 and so on. A refused push fails the assertion, which ends fill but not
  // the calling test, so count has to fit the capacity.
  void fill(std::size_t count, float first = 1.0f) {
    for (std::size_t k = 0; k < count; ++k) ASSERT_TRUE(ring->push(first + static_cast<float>(k)));
  }
};

// expected_taken counts samples, not frames: 512 frames of two channels take 1024.
struct TakeCase {
  std::size_t in_ring;
  std::uint32_t frames;
  std::size_t expected_taken;
};

void PrintTo(const TakeCase& c, std::ostream* out) {
  *out << c.frames << " frames asked, " << c.in_ring << " samples in the ring";
}

class DataCallbackTakes : public ::testing::TestWithParam<TakeCase> {};

TEST_P(DataCallbackTakes, TwoSamplesPerFrameFromTheRingInOrder) {
  const auto& c = GetParam();
  Rendering rendering(2048);
  rendering.fill(c.in_ring);
  // Four slots more than the request needs, so a write just past the end still lands in the vector
  // and is caught by the last loop.
  std::vector<float> buffer(static_cast<std::size_t>(c.frames) * 2 + 4, UNTOUCHED);
  EXPECT_EQ(rendering.handler.data_callback(buffer.data(), c.frames), 0);
  // With 1500 samples in the ring and 512 frames asked, 1024 are taken and 476 stay for a later
  // call.
  EXPECT_EQ(rendering.ring->read_available(), c.in_ring - c.expected_taken);
  for (std::size_t k = 0; k < c.expected_taken; ++k) ASSERT_EQ(buffer[k], 1.0f + static_cast<float>(k)) << k;
  for (std::size_t k = c.expected_taken; k < buffer.size(); ++k) ASSERT_EQ(buffer[k], UNTOUCHED) << k;
}

// No case asks for more than the ring holds, since the callback would then spin; the underrun test
// covers that.
INSTANTIATE_TEST_SUITE_P(Requests, DataCallbackTakes,
                         ::testing::Values(TakeCase{1024, 512, 1024}, TakeCase{1500, 512, 1024}, TakeCase{1024, 0, 0},
                                           TakeCase{0, 0, 0}, TakeCase{2, 1, 2}),
                         [](const auto& param_info) {
                           // The name carries both numbers because two cases ask for 0 frames and
                           // test names must differ.
                           return std::to_string(param_info.param.frames) + "_frames_from_" +
                                  std::to_string(param_info.param.in_ring) + "_samples";
                         });

TEST(DataCallback, SignalsAWaitingMixerEvenForZeroFrames) {
  Rendering rendering(16);
  std::atomic<bool> signalled{false};
  // The 30 s only bounds a failing run. The loop below holds the callback back until the mixer is
  // waiting, as a signal without a waiter is lost.
  std::thread mixer([&] { signalled = rendering.signal->wait_for(std::chrono::seconds(30)); });
  while (!rendering.signal->waiting()) std::this_thread::yield();
  float buffer[2] = {UNTOUCHED, UNTOUCHED};
  rendering.handler.data_callback(buffer, 0);
  mixer.join();
  EXPECT_TRUE(signalled) << "the wait ended by the signal, not the 30 s time-out";
  EXPECT_EQ(buffer[0], UNTOUCHED);
}

// 256 frames need 512 samples, the ring has 100 and nobody produces more, so the callback has to
// give up by itself. It may do so only when the time has reached SPIN_LIMIT and the attempts
// exceed SPIN_ATTEMPTS_BEFORE_LIMIT, so both are checked.
TEST(DataCallback, OnUnderrunSpinsAtLeastFiftyAttemptsAndHalfASecondThenLeavesTheRest) {
  Rendering rendering(1024);
  rendering.fill(100);
  std::vector<float> buffer(512, UNTOUCHED);
  const auto started = std::chrono::steady_clock::now();
  rendering.handler.data_callback(buffer.data(), 256);
  const auto spent = std::chrono::steady_clock::now() - started;
  EXPECT_GE(spent, MixerOutputHandler::SPIN_LIMIT);
  EXPECT_GT(rendering.handler.last_attempts(), MixerOutputHandler::SPIN_ATTEMPTS_BEFORE_LIMIT);
  for (std::size_t k = 0; k < 100; ++k) ASSERT_EQ(buffer[k], 1.0f + static_cast<float>(k));
  // The 412 slots that could not be served keep their earlier content; they are not zeroed.
  for (std::size_t k = 100; k < buffer.size(); ++k) ASSERT_EQ(buffer[k], UNTOUCHED);
}

// The ring starts with 200 of the 512 samples and the other 312 come from a second thread after 20
// ms. The callback must still be spinning by then, so the test relies on a spin limit well above
// that delay.
TEST(DataCallback, WaitsForSamplesThatArriveWhileItSpins) {
  Rendering rendering(1024);
  rendering.fill(200);
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (std::size_t k = 200; k < 512; ++k) {
      while (!rendering.ring->push(1.0f + static_cast<float>(k))) std::this_thread::yield();
    }
  });
  std::vector<float> buffer(512, UNTOUCHED);
  rendering.handler.data_callback(buffer.data(), 256);
  producer.join();
  for (std::size_t k = 0; k < buffer.size(); ++k) ASSERT_EQ(buffer[k], 1.0f + static_cast<float>(k)) << k;
}

TEST(ConsumptionSignal, HoldsNothingWhenNobodyWaits) {
  vorla::mixer::ConsumptionSignal signal;
  EXPECT_FALSE(signal.try_send());
  EXPECT_FALSE(signal.wait_for(std::chrono::milliseconds(2))) << "a signal sent before the wait is lost";
}

TEST(ConsumptionSignal, EveryWaitStartsCleanAfterASignalledOne) {
  vorla::mixer::ConsumptionSignal signal;
  for (int round = 0; round < 50; ++round) {
    // try_send returns false until the main thread is inside wait_for, so the sender retries until
    // its signal lands. A single attempt could come too early and leave the wait to time out.
    std::thread sender([&] {
      while (!signal.try_send()) std::this_thread::yield();
    });
    EXPECT_TRUE(signal.wait_for(std::chrono::seconds(30)));
    sender.join();
  }
  // Fifty signals met fifty waits, so one more wait has to time out; true here would mean that a
  // signal was carried over from an earlier round.
  EXPECT_FALSE(signal.wait_for(std::chrono::milliseconds(1)));
}

struct KindCase {
  const char* text;
  std::size_t expected_index;  // of OutputKind, or npos for an error
  const char* argument = "";   // the WAV path or the PortAudio device name
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class OutputKindParsing : public ::testing::TestWithParam<KindCase> {};

TEST_P(OutputKindParsing, AcceptsTheChoicesAndRefusesTheRest) {
  const auto& c = GetParam();
  auto kind = ae::parse_output_kind(c.text);
  // npos marks the refused texts, since a variant that holds a value never reports it as its
  // index.
  if (c.expected_index == std::variant_npos) {
    ASSERT_FALSE(kind);
    EXPECT_THAT(kind.error().message, HasSubstr("SORVANE_AUDIO_OUTPUT"));
    return;
  }
  ASSERT_TRUE(kind) << kind.error().message;
  EXPECT_EQ(kind->index(), c.expected_index);
  // get_if gives null for the other alternatives, so the auto and null outputs are checked by
  // index alone.
  if (auto* wav = std::get_if<ae::output_kind::Wav>(&*kind)) {
    EXPECT_EQ(wav->path, c.argument);
  }
  if (auto* portaudio = std::get_if<ae::output_kind::PortAudio>(&*kind)) {
    EXPECT_EQ(portaudio->device, c.argument);
  }
}

// Matching is exact and case-sensitive, so WAV:x and portaudiox are refused. A colon needs an
// argument after it, so wav: and portaudio: fail too. Only the first colon splits, which keeps hw
// 0:1 whole as a device name.
INSTANTIATE_TEST_SUITE_P(Values, OutputKindParsing,
                         ::testing::Values(KindCase{"", 0}, KindCase{"auto", 0}, KindCase{"portaudio", 1},
                                           KindCase{"null", 2}, KindCase{"wav:/tmp/a b.wav", 3, "/tmp/a b.wav"},
                                           KindCase{"wav:", std::variant_npos}, KindCase{"WAV:x", std::variant_npos},
                                           KindCase{"alsa", std::variant_npos},
                                           KindCase{"portaudio:system", 1, "system"},
                                           KindCase{"portaudio:hw 0:1", 1, "hw 0:1"},
                                           KindCase{"portaudio:", std::variant_npos},
                                           KindCase{"portaudiox", std::variant_npos}),
                         [](const auto& param_info) {
                           // "wav:/tmp/a b.wav" becomes "wav__tmp_a_b_wav"; the empty text is "empty".
                           std::string name = param_info.param.text;
                           for (char& ch : name) {
                             // gtest takes only letters, digits and underscores here. The cast is
                             // needed because isalnum is undefined for the negative values a plain
                             // char can hold.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name.empty() ? std::string("empty") : name;
                         });

// Packed means that no bytes pad a sample: two channels of 32 bits make 8 bytes a frame, two of 16
// bits make 4. A packet is one frame, so the packet and frame sizes agree.
TEST(StreamDescription, DescribesPackedInterleavedSamplesOfTheOutputFormat) {
  auto floats = ae::stream_description_for(vorla::StreamSpec{});
  EXPECT_DOUBLE_EQ(floats.sample_rate, 48000.0);
  EXPECT_EQ(floats.format_id, 0x6C70636Du);
  EXPECT_EQ(floats.format_flags, 9u);
  EXPECT_EQ(floats.bytes_per_packet, 8u);
  EXPECT_EQ(floats.frames_per_packet, 1u);
  EXPECT_EQ(floats.bytes_per_frame, 8u);
  EXPECT_EQ(floats.channels_per_frame, 2u);
  EXPECT_EQ(floats.bits_per_channel, 32u);
  EXPECT_TRUE(floats.is_interleaved_float32());

  auto integers = ae::stream_description_for(vorla::StreamSpec{vorla::SampleFormat::Int, 44100, 16, 2});
  EXPECT_EQ(integers.format_flags, 8u);
  EXPECT_EQ(integers.bytes_per_frame, 4u);
  EXPECT_EQ(integers.bits_per_channel, 16u);
  EXPECT_FALSE(integers.is_interleaved_float32());
}

// A render callback that writes a running count: sample n of the whole stream holds n + 1.
struct CountingSource {
  // Raised last in render with release and read with acquire, so a thread that has seen the count
  // also sees the samples written before it. The other two fields are plain; read them once the
  // unit has stopped and no further call can change them.
  std::atomic<std::uint64_t> calls{0};
  std::uint64_t next = 0;
  std::uint32_t last_frames = 0;

  static void render(void* context, float* buffer, std::uint32_t frames) noexcept {
    auto* self = static_cast<CountingSource*>(context);
    // Two interleaved channels, so 256 frames advance the count by 512. A float holds whole
    // numbers exactly up to 16777216, nearly three minutes of stereo at 48000 Hz, so the tests can
    // compare for equality.
    for (std::uint32_t k = 0; k < frames * 2; ++k) buffer[k] = static_cast<float>(++self->next);
    self->last_frames = frames;
    self->calls.fetch_add(1, std::memory_order_release);
  }
  // Blocks with no time-out until the count is reached, so call it only while a unit is running.
  void wait_for_calls(std::uint64_t count) const {
    while (calls.load(std::memory_order_acquire) < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// Uses EXPECT because gtest's fatal assertions need a function that returns void. The callback
// carries a raw pointer to source, so source has to be declared before the unit and thus outlive
// it.
std::unique_ptr<ae::OutputUnit> started_unit(std::unique_ptr<ae::OutputUnit> unit, CountingSource& source) {
  EXPECT_TRUE(unit->initialize());
  EXPECT_TRUE(unit->set_stream_format(ae::stream_description_for(vorla::StreamSpec{})));
  EXPECT_TRUE(unit->set_render_callback(ae::RenderCallback{&CountingSource::render, &source}));
  EXPECT_TRUE(unit->start());
  return unit;
}

// A render callback that is not the mixer's: the output stream needs nothing but the interface.
// It writes a running count and clears `alive` when it is freed.
class CountingCallback final : public ae::DataCallBack {
 public:
  // The counters belong to the test and are held by reference: the stream owns this object and
  // frees it in release, while the test reads alive and written after that.
  CountingCallback(std::atomic<std::uint64_t>& calls, std::atomic<bool>& alive, std::uint64_t& written)
      : calls_(calls), alive_(alive), written_(written) {
    alive_ = true;
  }
  ~CountingCallback() override { alive_ = false; }
  std::int32_t data_callback(float* buffer, std::uint32_t frames) noexcept override {
    for (std::uint32_t k = 0; k < frames * 2; ++k) buffer[k] = static_cast<float>(++written_);
    calls_.fetch_add(1, std::memory_order_release);
    return 0;
  }

 private:
  std::atomic<std::uint64_t>& calls_;
  std::atomic<bool>& alive_;
  std::uint64_t& written_;
};

TEST(OutputStream, PlaysAnyRenderCallbackAndFreesItOnlyAfterItsUnitStopped) {
  testing_support::TempDir dir;
  const auto path = (dir / "stream.wav").string();
  testing_support::LogCapture logs("debug");
  // The engine gets a factory instead of a unit, and has no unit until a playback stream is
  // created.
  ae::CoreAudioEngine stream([&path]() -> std::expected<std::unique_ptr<ae::OutputUnit>, ae::OutputError> {
    return ae::make_wav_output_unit(path);
  });
  EXPECT_FALSE(stream.has_unit());
  stream.start();  // nothing to start yet
  EXPECT_EQ(logs.count("Play Successful"), 0u);

  std::atomic<std::uint64_t> calls{0};
  std::atomic<bool> alive{false};
  std::uint64_t written = 0;
  ASSERT_TRUE(stream.create_playback_stream(vorla::StreamSpec{}, std::make_unique<CountingCallback>(calls, alive, written)));
  ASSERT_TRUE(stream.has_unit());
  EXPECT_EQ(calls.load(), 0u) << "a created unit does not render before it is started";

  auto wait_for_calls = [&](std::uint64_t count) {
    while (calls.load(std::memory_order_acquire) < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  stream.start();
  wait_for_calls(2);
  stream.pause();
  // Read after the pause, so the wait for two more calls can be met only by the restarted unit.
  const std::uint64_t paused_at = calls.load();
  EXPECT_TRUE(alive) << "a paused unit keeps its callback";
  stream.start();
  wait_for_calls(paused_at + 2);
  stream.release();
  EXPECT_FALSE(stream.has_unit());
  EXPECT_FALSE(alive) << "the callback goes with its unit";

  // What was heard is exactly what the callback wrote, across the pause.
  auto recorded = testing_support::read_wav(path);
  // Equal sizes mean that every period the callback filled was recorded, including the last one
  // before the pause and the last before the release.
  ASSERT_EQ(recorded.samples.size(), written);
  for (std::size_t k = 0; k < recorded.samples.size(); ++k) {
    ASSERT_EQ(recorded.samples[k], static_cast<float>(k + 1)) << "sample " << k;
  }
  // Two of the three starts had a unit; the first had none and logged nothing.
  EXPECT_EQ(logs.count("DEBUG vorla::audio_engines::coreaudio_engine] Play Successful"), 2u);
  EXPECT_EQ(logs.count("DEBUG vorla::audio_engines::coreaudio_engine] Pause Successful"), 1u);

  // Without a unit a rate is only checked, for the next unit.
  EXPECT_TRUE(stream.set_sample_rate(44100.0f));
  EXPECT_FALSE(stream.set_sample_rate(1.0f));
  EXPECT_EQ(logs.count("ERROR vorla::audio_engines::coreaudio_engine] Error setting AudioUnit SampleRate unsupported "
                       "sample rate 1 Hz"),
            1u);
  EXPECT_EQ(logs.count("Set AudioUnit SampleRate to"), 0u) << "no unit was re-rated";
}

TEST(ClockOutput, NullPullsPeriodsOf256FramesUntilStopped) {
  CountingSource source;
  auto unit = started_unit(ae::make_null_output_unit(), source);
  source.wait_for_calls(3);
  ASSERT_TRUE(unit->stop());
  // Taken after stop has returned. 256 frames at 48000 Hz last about 5.3 ms, so the 20 ms sleep
  // below would see at least three more pulls if the clock still ran.
  const std::uint64_t calls = source.calls;
  EXPECT_EQ(source.last_frames, 256u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(source.calls, calls) << "no pull after stop returned";
  ASSERT_TRUE(unit->uninitialize());
}

// Neither unit is started, so the WAV path in a missing directory does no harm. The plus sign
// turns the lambda into a plain function pointer, which gives both list entries the same type.
TEST(ClockOutput, RunsOnlyRatesFrom8000To384000Hz) {
  // Every output shares this check, so a refused rate leaves the mixer at the rate it has.
  for (auto make : {&ae::make_null_output_unit, +[] { return ae::make_wav_output_unit("/nonexistent-dir/x.wav"); }}) {
    auto unit = make();
    ASSERT_TRUE(unit->initialize());
    // NaN is listed because it compares false with both bounds, so a check written as rate < low
    // || rate > high would let it through. 7999 and 384000.5 lie just outside the range.
    for (double rate : {0.0, -44100.0, std::nan(""), double{INFINITY}, 1.0, 7999.0, 384000.5, 1e9}) {
      auto set = unit->set_sample_rate(rate);
      ASSERT_FALSE(set) << rate;
      EXPECT_THAT(set.error().message, HasSubstr("unsupported sample rate"));
      EXPECT_DOUBLE_EQ(unit->get_stream_format()->sample_rate, 48000.0) << "the rate stays";
    }
    // Both ends of the range are themselves allowed.
    for (double rate : {8000.0, 96000.0, 384000.0}) {
      EXPECT_TRUE(unit->set_sample_rate(rate)) << rate;
      EXPECT_DOUBLE_EQ(unit->get_stream_format()->sample_rate, rate);
    }
  }
  EXPECT_EQ(ae::check_sample_rate(1.0).error().message,
            "unsupported sample rate 1 Hz (the output runs at 8000 to 384000 Hz)");
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Linux keeps one directory per thread here, with the thread's name in comm, followed by a
  // newline that has to go before names are compared.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = testing_support::read_text(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

TEST(ClockOutput, TheClockThreadHasItsOwnNameNotItsCreators) {
  // Units are started on the mixer thread; a new thread would inherit that name.
  CountingSource source;
  std::vector<std::string> running;
  std::thread mixer([&] {
    pthread_setname_np(pthread_self(), "vorla_mixer");
    auto unit = started_unit(ae::make_null_output_unit(), source);
    // One callback shows that the clock thread is up. The names are then taken before stop, while
    // both threads are alive.
    source.wait_for_calls(1);
    running = thread_names();
    (void)unit->stop();
  });
  mixer.join();
  EXPECT_EQ(std::count(running.begin(), running.end(), "vorla_clock"), 1);
  EXPECT_EQ(std::count(running.begin(), running.end(), "vorla_mixer"), 1);
  // A joined thread can still be listed for a moment: the kernel wakes the joiner as the thread
  // exits, a little before it leaves the task list.
  auto clocks_left = [] {
    const auto after = thread_names();
    return std::count(after.begin(), after.end(), "vorla_clock");
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (clocks_left() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(clocks_left(), 0);
}

TEST(ClockOutput, StartNeedsARenderCallback) {
  auto unit = ae::make_null_output_unit();
  // initialize succeeds without a callback; start is the call that reports it missing.
  ASSERT_TRUE(unit->initialize());
  auto started = unit->start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message, HasSubstr("render callback"));
}

TEST(WavOutput, RecordsEveryPulledFrameAndStaysValidWhileRecording) {
  testing_support::TempDir dir;
  const auto path = (dir / "out.wav").string();
  CountingSource source;
  auto unit = started_unit(ae::make_wav_output_unit(path), source);
  source.wait_for_calls(4);
  // Readable while still recording: the header follows every write.
  auto partial = testing_support::read_wav(path);
  EXPECT_EQ(partial.channels, 2);
  EXPECT_EQ(partial.sample_rate, 48000);
  // The count rises inside the callback and the file is written after it, so the fourth period may
  // not be there yet. Three periods of 512 samples are certain.
  EXPECT_GE(partial.samples.size(), 512u * 3);
  ASSERT_TRUE(unit->stop());
  ASSERT_TRUE(unit->uninitialize());

  // A unit created later for the same path continues the recording.
  auto second = started_unit(ae::make_wav_output_unit(path), source);
  const std::uint64_t before = source.calls;
  source.wait_for_calls(before + 2);
  ASSERT_TRUE(second->stop());

  auto recorded = testing_support::read_wav(path);
  ASSERT_EQ(recorded.samples.size(), source.next);
  for (std::size_t k = 0; k < recorded.samples.size(); ++k) {
    ASSERT_EQ(recorded.samples[k], static_cast<float>(k + 1)) << "sample " << k;
  }
}

TEST(WavOutput, AnUnwritablePathFailsToStartWithItsReason) {
  CountingSource source;
  auto unit = ae::make_wav_output_unit("/nonexistent-dir/x/out.wav");
  // Succeeds in spite of the path; the error comes from start, which names the file.
  ASSERT_TRUE(unit->initialize());
  ASSERT_TRUE(unit->set_render_callback(ae::RenderCallback{&CountingSource::render, &source}));
  auto started = unit->start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message, HasSubstr("cannot open WAV output /nonexistent-dir/x/out.wav"));
}

TEST(WavOutput, AFifoAtThePathIsRefusedAtOnceAndGetsNoBytes) {
  testing_support::TempDir dir;
  const auto path = (dir / "fifo.wav").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  // Without a reader opening it would block; with one it would feed the reader.
  for (bool with_reader : {false, true}) {
    // O_NONBLOCK lets the read end open without a writer; a plain open would block the test here.
    int reader = with_reader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    CountingSource source;
    auto unit = ae::make_wav_output_unit(path);
    ASSERT_TRUE(unit->initialize());
    ASSERT_TRUE(unit->set_render_callback(ae::RenderCallback{&CountingSource::render, &source}));
    auto started = unit->start();
    ASSERT_FALSE(started) << "with reader: " << with_reader;
    EXPECT_EQ(started.error().message, "cannot open WAV output " + path + ": not a regular file");
    if (reader >= 0) {
      char byte = 0;
      // read gives 0 when no writer holds the FIFO and -1 on an error; 1 would mean that a byte of
      // the recording got in.
      EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing reached the FIFO";
      ::close(reader);
    }
  }
}

// The data chunk's size as the header states it.
std::uint32_t header_data_bytes(const std::filesystem::path& path) {
  std::string bytes = testing_support::read_text(path);
  auto at = bytes.find("data");
  // The size field is the four bytes after the tag, so both together need 8 bytes. A file without
  // them yields 0.
  if (at == std::string::npos || at + 8 > bytes.size()) return 0;
  std::uint32_t size = 0;
  // Copies in host byte order, which matches WAV's little-endian field on a little-endian machine.
  std::memcpy(&size, bytes.data() + at + 4, 4);
  return size;
}
// Offset of the first sample byte, past the tag and its size field. The result of find is not
// checked, so the file must have a data chunk.
std::size_t data_offset(const std::filesystem::path& path) { return testing_support::read_text(path).find("data") + 8; }

TEST(WavOutput, ARateChangeContinuesTheRecordingInANumberedFileAtTheNewRate) {
  testing_support::TempDir dir;
  const auto path = dir / "take.wav";
  CountingSource source;
  auto unit = started_unit(ae::make_wav_output_unit(path.string()), source);
  source.wait_for_calls(3);
  // The unit is running while its rate changes. A WAV header states one rate for the whole file,
  // so the recording moves on from take.wav to take.1.wav.
  ASSERT_TRUE(unit->set_sample_rate(44100.0));
  const std::uint64_t at_change = source.calls;
  source.wait_for_calls(at_change + 3);
  ASSERT_TRUE(unit->stop());

  auto first = testing_support::read_wav(path);
  auto second = testing_support::read_wav(dir / "take.1.wav");
  EXPECT_EQ(first.sample_rate, 48000);
  EXPECT_EQ(second.sample_rate, 44100);
  EXPECT_EQ(second.channels, 2);
  EXPECT_GE(second.samples.size(), 512u * 2);
  // Together they hold every rendered frame once, in order.
  std::vector<float> all = first.samples;
  all.insert(all.end(), second.samples.begin(), second.samples.end());
  ASSERT_EQ(all.size(), source.next);
  for (std::size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], static_cast<float>(k + 1)) << "sample " << k;
  for (const auto& file : {path, dir / "take.1.wav"}) {
    // Holds only if the data chunk comes last and its header was brought up to date after the
    // final write, in the file left behind as well as in the new one.
    EXPECT_EQ(header_data_bytes(file), std::filesystem::file_size(file) - data_offset(file)) << file;
  }
}

TEST(WavOutput, RecordingsAreExtensibleFloatFilesThatToolsReadWithoutWarnings) {
  testing_support::TempDir dir;
  const auto path = dir / "take.wav";
  CountingSource source;
  auto unit = started_unit(ae::make_wav_output_unit(path.string()), source);
  source.wait_for_calls(3);
  ASSERT_TRUE(unit->stop());

  const std::string bytes = testing_support::read_text(path);
  ASSERT_GE(bytes.size(), 82u);
  EXPECT_EQ(bytes.substr(12, 4), "fmt ");
  // The field is little-endian, so 0xFE followed by 0xFF gives 0xFFFE. The casts keep a char with
  // its top bit set from widening to a negative int.
  EXPECT_EQ(static_cast<unsigned char>(bytes[20]) | static_cast<unsigned char>(bytes[21]) << 8, 0xFFFE)
      << "WAVE_FORMAT_EXTENSIBLE";
  // The length is passed because the bytes include zeros, at which a plain C string would end.
  const std::string ieee_float_subformat("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
  EXPECT_EQ(bytes.substr(44, 16), ieee_float_subformat);
  // libsndfile wants the format field to be zero before a file is opened for reading.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_close(file);
  EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  const auto recorded = testing_support::read_wav(path);
  ASSERT_EQ(recorded.samples.size(), source.next);
  for (std::size_t k = 0; k < recorded.samples.size(); ++k) ASSERT_EQ(recorded.samples[k], static_cast<float>(k + 1));

  // The skip comes last, so a machine without sox still runs the checks above.
  if (!std::filesystem::exists("/usr/bin/sox")) GTEST_SKIP() << "needs /usr/bin/sox";
  // The first command reports on the header; the second reads through the samples as well.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--i", path.string()},
                                               std::vector<std::string>{path.string(), "-n", "stat"}}) {
    testing_support::ChildProcess sox("/usr/bin/sox", args);
    ASSERT_EQ(sox.wait(), 0) << sox.stderr_text();
    // Its warnings about the file's form; the samples here are far beyond full scale, which it also notes.
    EXPECT_THAT(sox.stdout_text() + sox.stderr_text(), ::testing::Not(HasSubstr("WARN wav"))) << args.front();
  }
}

TEST(WavOutput, ARateChangeTheRecordingCannotFollowIsRefusedAndRecordingGoesOn) {
  testing_support::TempDir dir;
  const auto path = dir / "take.wav";
  std::filesystem::create_directory(dir / "take.1.wav");  // where the next file would go
  CountingSource source;
  auto unit = started_unit(ae::make_wav_output_unit(path.string()), source);
  source.wait_for_calls(2);
  // The next file cannot be opened, so the change has to fail as a whole: the rate, the current
  // file and the running clock stay as they were.
  auto set = unit->set_sample_rate(44100.0);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "cannot open WAV output " + (dir / "take.1.wav").string() + ": not a regular file");
  EXPECT_DOUBLE_EQ(unit->get_stream_format()->sample_rate, 48000.0);
  const std::uint64_t now = source.calls;
  source.wait_for_calls(now + 2);
  ASSERT_TRUE(unit->stop());
  auto recorded = testing_support::read_wav(path);
  EXPECT_EQ(recorded.sample_rate, 48000);
  // The failed change cost no samples: the file holds all that the callback wrote before and after
  // it.
  EXPECT_EQ(recorded.samples.size(), source.next);
}

TEST(WavOutput, AFullDiskStopsTheRecordingWithOneErrorLineAndAFileThatMatchesItsHeader) {
  // A file size limit stands in for a full disk; it needs a process of its own.
  testing_support::TempDir dir;
  const auto path = dir / "full.wav";
  // 19 periods of 256 frames are 4864, which leaves 136 frames of the next one.
  constexpr std::size_t FRAMES_THAT_FIT = 5000;  // 19 periods and a part of the 20th
  // The 3 extra bytes are less than an 8-byte frame, so the last write can leave part of a frame
  // for the recording to cut off.
  constexpr rlim_t LIMIT = 82 + 8 * FRAMES_THAT_FIT + 3;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The limit applies to a whole process, so only the child sets it. The unit is made after the
  // fork because no thread but the forking one lives on in the child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // Over the limit a write then fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{LIMIT, LIMIT};
    // _exit runs no destructors, so the child's copy of dir leaves alone the directory that the
    // parent still reads. The codes 3, 4 and 5 tell which step failed.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    testing_support::LogCapture log("info");
    CountingSource source;
    auto unit = ae::make_wav_output_unit(path.string());
    if (!unit->initialize() || !unit->set_stream_format(ae::stream_description_for(vorla::StreamSpec{})) ||
        !unit->set_render_callback(ae::RenderCallback{&CountingSource::render, &source}) || !unit->start()) {
      ::_exit(4);
    }
    // Returns only if the callback goes on being called after the recording has stopped.
    source.wait_for_calls(40);  // twice what fits
    (void)unit->stop();
    std::string text;
    for (const auto& line : log.lines()) text += line + "\n";
    for (std::size_t done = 0; done < text.size();) {
      // write may take only part of the text, so the loop goes on from what was taken.
      ssize_t wrote = ::write(report[1], text.data() + done, text.size() - done);
      if (wrote <= 0) ::_exit(5);
      done += static_cast<std::size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char chunk[4096];
  // read gives 0 once no write end is open, which is why the parent closes its own first. Reading
  // comes before waitpid because a child with more text than the pipe holds would block and never
  // exit.
  for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Exactly two lines: the periods pulled after the failure must not report it again.
  EXPECT_THAT(testing_support::lines(text),
              ::testing::ElementsAre(
                  ::testing::EndsWith("INFO  vorla::audio_engines::coreaudio_engine] Audio output: wav:" +
                                      path.string() + ", 48000 Hz"),
                  ::testing::EndsWith(
                      "ERROR vorla::audio_engines::coreaudio_engine] WAV output: File too large; recording stopped")));
  const auto size = std::filesystem::file_size(path);
  EXPECT_EQ(size, 82 + 8 * FRAMES_THAT_FIT) << "the part of a frame that fitted is cut off";
  EXPECT_EQ(header_data_bytes(path), size - data_offset(path));
  auto recorded = testing_support::read_wav(path);
  EXPECT_EQ(recorded.sample_rate, 48000);
  // 5000 frames of two channels are 10000 samples, so the last one must hold 10000.
  ASSERT_EQ(recorded.samples.size(), FRAMES_THAT_FIT * 2);
  for (std::size_t k = 0; k < recorded.samples.size(); ++k) {
    ASSERT_EQ(recorded.samples[k], static_cast<float>(k + 1)) << "sample " << k;
  }
}

TEST(PortAudioOutput, EitherOpensTheDefaultDeviceOrSaysWhyNot) {
  auto unit = ae::make_portaudio_output_unit();
  auto initialized = unit->initialize();
  // Either outcome passes, as a machine may have no sound device; initialize only has to agree
  // with the separate query.
  EXPECT_EQ(initialized.has_value(), ae::portaudio_output_device_available());
  if (!initialized) {
    EXPECT_FALSE(initialized.error().message.empty());
  }
  // Has to succeed after a failed initialize too, so a caller can clean up the same way in both
  // cases.
  EXPECT_TRUE(unit->uninitialize());
}

}  // namespace
