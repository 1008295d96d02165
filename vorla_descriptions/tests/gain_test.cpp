/*
 * Runs the gain plug-ins on small sample blocks and checks both the audio and the state they leave
 * behind. Each plug-in changes the block in place, guided by its parameters, the current sensor
 * readings and the channel count. A fade keeps its position and last direction in the parameters,
 * which is how it carries on from one block to the next. The fades on velocity and on acceleration
 * follow different rules for scale, step and speed, and much of the checking here is about keeping
 * those differences as they are.
 */
#include "vorla_descriptions/plug_ins/gain.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/logging.hpp"
#include "testing/log_capture.hpp"

namespace vd = vorla_descriptions;
namespace gain = vorla_descriptions::plug_ins::gain;
using vd::CurveType;
using vd::EngineData;
using vd::FadeDirection;
using vd::PlugInParameters;

namespace {

// The fade calls below pass no sample rate, so every expected step relies on the plug-ins counting
// 48000 units to the second.
constexpr float SR = 48000.0f;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

class GainTest : public ::testing::Test {
 protected:
  // Captures from the lowest level up, so an empty capture means that nothing was logged and not
  // merely that there were no errors.
  testing_support::LogCapture logs{"trace"};
};

// Sample i holds i + 1, so a gain applied to any sample can be read back exactly.
std::vector<float> ramp(std::size_t size) {
  std::vector<float> block(size);
  for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<float>(i + 1);
  return block;
}

// On a block of ones each output sample is the gain itself, which suits the fades. The ramp suits
// checks that samples were left alone or zeroed.
std::vector<float> ones(std::size_t size = 512) { return std::vector<float>(size, 1.0f); }

// The position comes first here, but the record is filled in the order in-length, out-length,
// position. Thresholds are not set by this helper; each test adds the ones its plug-in compares
// against.
PlugInParameters fade_params(float fade_pos, CurveType curve, float in_length, float out_length,
                             FadeDirection last_dir = FadeDirection::Out) {
  PlugInParameters params;
  params.fade = vd::FadeParameters{in_length, out_length, fade_pos, curve, last_dir};
  return params;
}

EngineData readings(float acceleration, float velocity) {
  EngineData data;
  data.acceleration = acceleration;
  data.velocity = velocity;
  return data;
}

}  // namespace

TEST(GainPlugIn, MultipliesByTenToTheGainOverTen) {
  struct Case {
    float gain;
    float factor;
  };
  // The factor is 10^(gain / 10): 20 gives 10^2 = 100, and -3 gives 10^-0.3, about 0.501. Dividing
  // by 20 instead would turn the 20 into a factor of 10.
  const Case cases[] = {{0.0f, 1.0f}, {10.0f, 10.0f}, {-10.0f, 0.1f}, {20.0f, 100.0f}, {-3.0f, 0.50118723f}};
  for (const auto& c : cases) {
    PlugInParameters params;
    params.gain = c.gain;
    auto block = ramp(512);
    gain::gain(block, params, EngineData{}, 2);
    for (std::size_t i = 0; i < block.size(); ++i) {
      // The tolerance grows with the expected value, because the ramp reaches 512 and float error
      // grows along with it.
      ASSERT_NEAR(block[i], static_cast<float>(i + 1) * c.factor, 1e-5f * static_cast<float>(i + 1) * c.factor)
          << "gain " << c.gain << " sample " << i;
    }
  }
}

TEST(GatePlugIns, SilenceOutsideTheirRange) {
  struct Case {
    const char* what;
    vd::PlugInFn plug_in;
    float acceleration;
    float velocity;
    bool kept;
  };
  // The acceleration gate keeps a reading equal to its threshold. The velocity gate is half open:
  // 1.0 passes and 5.0 does not. A NaN acceleration passes, so the gate has to silence on "below
  // the threshold"; turning the test round to "not at or above" would mute NaN readings.
  const Case cases[] = {
      {"accel at threshold", &gain::only_on_accel, 2.0f, 0.0f, true},
      {"accel below", &gain::only_on_accel, 1.99f, 0.0f, false},
      {"accel above", &gain::only_on_accel, 9.0f, 0.0f, true},
      {"accel NaN", &gain::only_on_accel, NaN, 0.0f, true},
      {"velocity at min", &gain::only_above_velocity, 0.0f, 1.0f, true},
      {"velocity below min", &gain::only_above_velocity, 0.0f, 0.99f, false},
      {"velocity inside", &gain::only_above_velocity, 0.0f, 4.99f, true},
      {"velocity at max", &gain::only_above_velocity, 0.0f, 5.0f, false},
  };
  for (const auto& c : cases) {
    // Both limits are set for every case, although each gate reads only its own sensor; the other
    // reading is left at 0.
    PlugInParameters params;
    params.acceleration.min_accel[0] = 2.0f;
    params.velocity = vd::VelocityParameters{1.0f, 5.0f};
    auto block = ramp(512);
    c.plug_in(block, params, readings(c.acceleration, c.velocity), 2);
    EXPECT_EQ(block, c.kept ? ramp(512) : std::vector<float>(512, 0.0f)) << c.what;
  }
}

TEST(GatePlugIns, VelocityGateWithoutVelocityRecordLeavesTheBlock) {
  PlugInParameters params;
  // Cleared explicitly so the test does not depend on what a default-made record holds. With no
  // limits to compare against, even -100 leaves the samples as they were.
  params.velocity.reset();
  auto block = ramp(16);
  gain::only_above_velocity(block, params, readings(0.0f, -100.0f), 2);
  EXPECT_EQ(block, ramp(16));
}

TEST(ToPlugin, MapsEveryIdToItsCallable) {
  // Compares function addresses, so it also fails if an id is mapped to a different function with
  // the same signature.
  EXPECT_EQ(vd::to_plugin(vd::PlugInId::Gain), &gain::gain);
  EXPECT_EQ(vd::to_plugin(vd::PlugInId::OnlyOnAccel), &gain::only_on_accel);
  EXPECT_EQ(vd::to_plugin(vd::PlugInId::FadeOnAccel), &gain::fade_on_accel);
  EXPECT_EQ(vd::to_plugin(vd::PlugInId::OnlyAboveVelocity), &gain::only_above_velocity);
  EXPECT_EQ(vd::to_plugin(vd::PlugInId::FadeOnVelocity), &gain::fade_on_velocity);
}

TEST(FadeOnVelocity, LinearFadeInStepsOncePerUnit) {
  struct Case {
    std::uint8_t channels;
    float final_pos;
  };
  // One unit is one sample per channel. 512 samples make 512 steps in mono but 256 in stereo, so
  // both layouts fade equally fast in time.
  for (const auto& c : {Case{1, 512.0f / SR}, Case{2, 256.0f / SR}}) {
    PlugInParameters params = fade_params(0.0f, CurveType::Linear, 1.0f, 1.0f);
    params.velocity = vd::VelocityParameters{1.0f, 5.0f};
    auto block = ones();
    gain::fade_on_velocity(block, params, readings(0.0f, 2.0f), c.channels);
    EXPECT_NEAR(params.fade->fade_pos, c.final_pos, 1e-6f);
    EXPECT_EQ(params.fade->last_dir, FadeDirection::In);
    for (std::size_t i = 0; i < block.size(); ++i) {
      // The division is on integers, so in stereo samples 0 and 1 both give unit 1. The + 1 is
      // there because the position moves before it is applied: the first sample already has a gain
      // of 1/48000 and not 0.
      const float unit = static_cast<float>(i / c.channels + 1);
      ASSERT_NEAR(block[i], unit / SR, 1e-7f) << "channels " << int{c.channels} << " sample " << i;
    }
    EXPECT_EQ(block[511], params.fade->fade_pos);  // fade_pos is the last gain applied
  }
}

TEST(FadeOnVelocity, LinearFadeOutUsesTheOutLengthAndClampsAtZero) {
  // The in-length of 10 seconds is there to expose a mix-up: at that speed 512 units would lower
  // the gain by only about 0.001.
  PlugInParameters params = fade_params(1.0f, CurveType::Linear, 10.0f, 0.005f, FadeDirection::In);
  params.velocity = vd::VelocityParameters{1.0f, 5.0f};
  auto block = ones();
  gain::fade_on_velocity(block, params, readings(0.0f, 5.0f), 1);  // 5.0 is outside [1, 5)
  const float step = 1.0f / (0.005f * SR);                        // 240 units to silence
  EXPECT_NEAR(block[0], 1.0f - step, 1e-5f);
  // Index 119 is the 120th of 240 steps, hence half the gain. Index 300 lies past the end of the
  // fade and must be exactly 0, not slightly negative.
  EXPECT_NEAR(block[119], 0.5f, 1e-4f);
  EXPECT_EQ(block[300], 0.0f);
  EXPECT_EQ(block[511], 0.0f);
  EXPECT_EQ(params.fade->fade_pos, 0.0f);
  EXPECT_EQ(params.fade->last_dir, FadeDirection::Out);
}

TEST(FadeOnVelocity, FullyInAndInsideTheWindowIsUntouched) {
  PlugInParameters params = fade_params(1.0f, CurveType::Linear, 1.0f, 1.0f, FadeDirection::Out);
  params.velocity = vd::VelocityParameters{1.0f, 5.0f};
  auto block = ramp(512);
  gain::fade_on_velocity(block, params, readings(0.0f, 3.0f), 2);
  EXPECT_EQ(block, ramp(512));
  // The direction stays Out although the velocity asks for a fade in: a fade that is already
  // complete is left before any of its state is written.
  EXPECT_EQ(params.fade->last_dir, FadeDirection::Out);
  EXPECT_EQ(params.fade->fade_pos, 1.0f);
}

TEST(FadeOnVelocity, EmptyBlockOnlyRewritesTheDirection) {
  PlugInParameters params = fade_params(0.25f, CurveType::Exponential, 1.0f, 1.0f, FadeDirection::Out);
  params.velocity = vd::VelocityParameters{1.0f, 5.0f};
  std::vector<float> block;
  gain::fade_on_velocity(block, params, readings(0.0f, 2.0f), 2);
  EXPECT_EQ(params.fade->fade_pos, 0.25f);
  // With the position at 0.25 the fade is still under way, so the direction is updated even though
  // there are no samples to step through.
  EXPECT_EQ(params.fade->last_dir, FadeDirection::In);
}

TEST(FadeOnVelocity, MissingRecordsLeaveTheBlock) {
  PlugInParameters no_fade;
  no_fade.fade.reset();
  PlugInParameters no_velocity = fade_params(0.0f, CurveType::Linear, 1.0f, 1.0f);
  no_velocity.velocity.reset();
  // Each set of parameters lacks a different record. The plug-in needs both the limits and the
  // fade, and does nothing to the samples when either is absent.
  for (PlugInParameters* params : {&no_fade, &no_velocity}) {
    auto block = ramp(64);
    gain::fade_on_velocity(block, *params, readings(0.0f, 2.0f), 2);
    EXPECT_EQ(block, ramp(64));
  }
}

TEST(FadeOnVelocity, ZeroFadeLengthJumpsAndNaNLengthNeverMakesNaNAudio) {
  // With a length of zero the whole fade happens on the first unit. The position goes from 0
  // straight to 1, so a block of ones stays as it is.
  PlugInParameters params = fade_params(0.0f, CurveType::Linear, 0.0f, 0.0f);
  params.velocity = vd::VelocityParameters{1.0f, 5.0f};
  auto block = ones(8);
  gain::fade_on_velocity(block, params, readings(0.0f, 2.0f), 2);
  EXPECT_EQ(block, ones(8));
  for (CurveType curve : {CurveType::Linear, CurveType::Exponential}) {
    PlugInParameters broken = fade_params(0.5f, curve, NaN, NaN);
    broken.velocity = vd::VelocityParameters{1.0f, 5.0f};
    auto samples = ones(8);
    gain::fade_on_velocity(samples, broken, readings(0.0f, 2.0f), 2);
    // No particular gain is expected for a NaN length, only that none of it reaches the samples or
    // the stored position, where it would carry over into later blocks.
    for (float sample : samples) EXPECT_FALSE(std::isnan(sample));
    EXPECT_FALSE(std::isnan(broken.fade->fade_pos));
  }
}

// The exponential curve: a square law in a variable x that runs linearly, one step per unit.
TEST(ExponentialCurve, FadeInIsMonotonicSquareLawAndReachesOneAfterSTimesSrUnits) {
  const float seconds = 200.0f / SR;  // 200 units for a full fade
  PlugInParameters params = fade_params(0.0f, CurveType::Exponential, seconds, 1.0f);
  params.velocity = vd::VelocityParameters{1.0f, 5.0f};
  auto block = ones();
  gain::fade_on_velocity(block, params, readings(0.0f, 2.0f), 1);
  for (std::size_t i = 1; i < block.size(); ++i) {
    ASSERT_GE(block[i], block[i - 1]) << i;
    ASSERT_LE(block[i], 1.0f);
  }
  // x grows by 1/200 per unit, so index 99 is the 100th step: x = 0.5 and the gain is 0.25. At
  // index 49, x = 0.25 gives 0.0625.
  EXPECT_NEAR(block[99], 0.25f, 1e-3f);   // half way in time, a quarter of the gain
  EXPECT_NEAR(block[49], 0.0625f, 1e-3f);
  EXPECT_LT(block[197], 1.0f);
  // A few units past 200, since adding up rounded steps may reach full gain slightly late. The
  // check at 197 shows that it doesn't get there early.
  EXPECT_EQ(block[205], 1.0f);
  EXPECT_EQ(params.fade->fade_pos, 1.0f);
}

TEST(ExponentialCurve, FadeOutFallsMonotonicallyToZero) {
  const float seconds = 200.0f / SR;
  PlugInParameters params = fade_params(1.0f, CurveType::Exponential, 1.0f, seconds, FadeDirection::In);
  params.velocity = vd::VelocityParameters{1.0f, 5.0f};
  auto block = ones();
  gain::fade_on_velocity(block, params, readings(0.0f, 0.0f), 2);
  // Walks over pairs: both channels of a frame must share one gain, or a fade would shift the
  // stereo balance. Frame 99 is therefore found at sample 2 * 99.
  for (std::size_t i = 2; i < block.size(); i += 2) {
    ASSERT_EQ(block[i], block[i + 1]);  // one gain per pair
    ASSERT_LE(block[i], block[i - 2]) << i;
    ASSERT_GE(block[i], 0.0f);
  }
  EXPECT_NEAR(block[2 * 99], 0.25f, 1e-3f);
  EXPECT_EQ(block[2 * 205], 0.0f);
  EXPECT_EQ(params.fade->fade_pos, 0.0f);
  EXPECT_EQ(params.fade->last_dir, FadeDirection::Out);
}

TEST(ExponentialCurve, ResumesFromFadePosAcrossBlocks) {
  // 2000 units are more than both blocks together, so the fade is still running at the block
  // border and at the end, and no clamping can hide a jump.
  const float seconds = 2000.0f / SR;
  auto make = [&] {
    PlugInParameters params = fade_params(0.0f, CurveType::Exponential, seconds, 1.0f);
    params.velocity = vd::VelocityParameters{1.0f, 5.0f};
    return params;
  };
  PlugInParameters whole = make();
  auto one_block = ones(1024);
  gain::fade_on_velocity(one_block, whole, readings(0.0f, 2.0f), 1);

  PlugInParameters split = make();
  auto first = ones(512);
  auto second = ones(512);
  gain::fade_on_velocity(first, split, readings(0.0f, 2.0f), 1);
  // The stored position is the last gain, not x. The next block has to take its square root to
  // find x again; treating the gain as x would make the fade fall back.
  EXPECT_EQ(split.fade->fade_pos, first.back());
  gain::fade_on_velocity(second, split, readings(0.0f, 2.0f), 1);
  for (std::size_t i = 0; i < 512; ++i) {
    // Only near equality is asked for, because going from x to the gain and back through the
    // square root costs a little precision.
    ASSERT_NEAR(second[i], one_block[512 + i], 1e-5f) << i;
  }
  EXPECT_NEAR(split.fade->fade_pos, whole.fade->fade_pos, 1e-5f);
}

TEST_F(GainTest, FadeOnAccelLinearFadeOutStepsByTheInLengthPerSample) {
  // The linear fade on acceleration keeps its position on a scale from 0 to 100, while the fades
  // on velocity run from 0 to 1. A position of 100 is thus full gain here.
  PlugInParameters params = fade_params(100.0f, CurveType::Linear, 2.0f, 0.5f, FadeDirection::In);
  params.acceleration.min_accel[0] = 1.0f;
  auto block = ones();
  gain::fade_on_accel(block, params, readings(0.5f, 0.0f), 2);
  // The step uses the in-length (2 seconds) even though this is a fade out, and it is taken for
  // every sample, not for every pair: 100 / 96000 is about 0.00104, so 512 samples lower the
  // position by about 0.53.
  const float step = 100.0f / (2.0f * SR);
  for (std::size_t i = 0; i < block.size(); ++i) {
    // Per-sample accumulation in single precision drifts a little from the closed form.
    ASSERT_NEAR(block[i], (100.0f - static_cast<float>(i + 1) * step) / 100.0f, 1e-4f) << i;
  }
  EXPECT_NEAR(params.fade->fade_pos, 100.0f - 512.0f * step, 1e-2f);
  EXPECT_EQ(params.fade->last_dir, FadeDirection::Out);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(GainTest, FadeOnAccelLinearFadeInClampsAtFullGain) {
  // An in-length of 100 samples moves the position by 1 per sample. The long out-length of 10
  // seconds would hardly move it, so it would show if it were used.
  PlugInParameters params = fade_params(0.0f, CurveType::Linear, 100.0f / SR, 10.0f);
  params.acceleration.min_accel[0] = 1.0f;
  auto block = ones();
  gain::fade_on_accel(block, params, readings(3.0f, 0.0f), 2);
  EXPECT_NEAR(block[0], 0.01f, 1e-5f);  // one percent per sample
  EXPECT_NEAR(block[49], 0.5f, 1e-4f);
  EXPECT_EQ(block[150], 1.0f);
  // Position and gain stop at exactly 100 and 1. The "full" case in the next test starts from that
  // same value.
  EXPECT_EQ(params.fade->fade_pos, 100.0f);
  EXPECT_EQ(params.fade->last_dir, FadeDirection::In);
}

TEST_F(GainTest, FadeOnAccelDecisionOrder) {
  struct Case {
    const char* what;
    float acceleration;
    float threshold;
    float fade_pos;
    FadeDirection last_dir;
    float first_sample;  // of a block of ones
    float final_pos;
    FadeDirection final_dir;
    bool error_logged;
  };
  // Only the case without a reading uses this step. With an out-length of 0.5 seconds it is 100 /
  // 24000, about 0.0042, so 512 samples take the position from 40 to about 37.87.
  const float out_step = 100.0f / (0.5f * SR);
  // A finished fade on the matching side of the threshold returns early and keeps its old
  // direction. A reading of exactly 0 counts as no reading; the threshold of -1 proves that this
  // is decided first, since 0 would otherwise be above it and fade in. A reading equal to the
  // threshold is silence at position 0 but undefined halfway through a fade. NaN ends up there
  // too, as it is neither above nor below.
  const Case cases[] = {
      {"full and above", 2.0f, 1.0f, 100.0f, FadeDirection::Out, 1.0f, 100.0f, FadeDirection::Out, false},
      {"silent and below", 0.5f, 1.0f, 0.0f, FadeDirection::In, 0.0f, 0.0f, FadeDirection::In, false},
      {"silent at threshold", 1.0f, 1.0f, 0.0f, FadeDirection::In, 0.0f, 0.0f, FadeDirection::In, false},
      // No reading continues the last fade, before any threshold comparison; out uses its own length.
      {"no reading continues out", 0.0f, -1.0f, 40.0f, FadeDirection::Out, (40.0f - out_step) / 100.0f,
       40.0f - 512.0f * out_step, FadeDirection::Out, false},
      {"undefined at threshold", 1.0f, 1.0f, 50.0f, FadeDirection::In, 1.0f, 50.0f, FadeDirection::In, true},
      {"NaN reading", NaN, 1.0f, 50.0f, FadeDirection::In, 1.0f, 50.0f, FadeDirection::In, true},
  };
  for (const auto& c : cases) {
    logs.clear();
    PlugInParameters params = fade_params(c.fade_pos, CurveType::Linear, 2.0f, 0.5f, c.last_dir);
    params.acceleration.min_accel[0] = c.threshold;
    auto block = ones();
    gain::fade_on_accel(block, params, readings(c.acceleration, 0.0f), 2);
    EXPECT_NEAR(block[0], c.first_sample, 1e-5f) << c.what;
    EXPECT_NEAR(params.fade->fade_pos, c.final_pos, 1e-2f) << c.what;
    EXPECT_EQ(params.fade->last_dir, c.final_dir) << c.what;
    // In the undefined state the samples, position and direction all stay as they were, and one
    // error line is logged for the block, not one for each sample.
    if (c.error_logged) {
      ASSERT_EQ(logs.lines().size(), 1u) << c.what;
      EXPECT_TRUE(logs.lines()[0].ends_with(
          "ERROR vorla_descriptions::plug_ins::gain] fade_on_accel in undefined state. returning unfaded sample"));
      EXPECT_EQ(block, ones()) << c.what;
    } else {
      EXPECT_TRUE(logs.lines().empty()) << c.what;
    }
  }
}

// The exponential branch differs from the linear one in three ways: its position runs from 0 to 1,
// it holds one gain per pair, and the out-length sets its speed in both directions.
TEST_F(GainTest, FadeOnAccelExponentialTakesItsSpeedFromTheOutLength) {
  for (bool fading_in : {true, false}) {
    // A long fade-in length would make a fade-in crawl if it governed.
    PlugInParameters params = fade_params(fading_in ? 0.0001f : 1.0f, CurveType::Exponential, 1000.0f,
                                          200.0f / SR, fading_in ? FadeDirection::Out : FadeDirection::In);
    params.acceleration.min_accel[0] = 1.0f;
    auto block = ones();
    gain::fade_on_accel(block, params, readings(fading_in ? 2.0f : 0.5f, 0.0f), 2);
    // 512 samples in stereo are 256 units, enough to finish a fade of 200 units, so both
    // directions must end exactly at their limit.
    EXPECT_EQ(params.fade->fade_pos, fading_in ? 1.0f : 0.0f);
    EXPECT_EQ(block[511], fading_in ? 1.0f : 0.0f);
    EXPECT_EQ(block[0], block[1]);  // one gain per pair
    EXPECT_EQ(params.fade->last_dir, fading_in ? FadeDirection::In : FadeDirection::Out);
  }
}

TEST_F(GainTest, FadeOnAccelWithoutFadeRecordLeavesTheBlock) {
  PlugInParameters params;
  params.fade.reset();
  auto block = ramp(32);
  gain::fade_on_accel(block, params, readings(0.5f, 0.0f), 2);
  EXPECT_EQ(block, ramp(32));
  // Lacking a fade record is a normal setup and stays silent in the log, unlike the undefined
  // state.
  EXPECT_TRUE(logs.lines().empty());
}

TEST(FadeOnVelocity, OddLastSampleIsAUnitOfItsOwn) {
  PlugInParameters params = fade_params(0.0f, CurveType::Linear, 1.0f, 1.0f);
  params.velocity = vd::VelocityParameters{1.0f, 5.0f};
  // Five samples in stereo make two pairs and a single one. That last sample takes a step of its
  // own, so the position ends at 3 units, not 2.
  auto block = ones(5);
  gain::fade_on_velocity(block, params, readings(0.0f, 2.0f), 2);
  const std::vector<float> units{1, 1, 2, 2, 3};
  for (std::size_t i = 0; i < block.size(); ++i) EXPECT_NEAR(block[i], units[i] / SR, 1e-9f) << i;
  EXPECT_NEAR(params.fade->fade_pos, 3.0f / SR, 1e-9f);
}

TEST_F(GainTest, FadeOnAccelWithoutReadingContinuesAnExponentialFadeIn) {
  // Resuming at a gain of 0.25 means x = 0.5, so half of the 200 units remain: full gain comes at
  // the 100th pair. The fade-in length of 1000 seconds would leave it almost unmoved.
  PlugInParameters params = fade_params(0.25f, CurveType::Exponential, 1000.0f, 200.0f / SR, FadeDirection::In);
  params.acceleration.min_accel[0] = 5.0f;  // above any reading: only the missing reading keeps it fading in
  auto block = ones();
  gain::fade_on_accel(block, params, readings(0.0f, 0.0f), 2);
  EXPECT_GT(block[0], 0.25f);
  EXPECT_NEAR(block[2 * 99], 1.0f, 1e-3f);  // x from 0.5 to 1 takes 100 units
  EXPECT_EQ(params.fade->fade_pos, 1.0f);
  EXPECT_EQ(params.fade->last_dir, FadeDirection::In);
  EXPECT_TRUE(logs.lines().empty());
}
