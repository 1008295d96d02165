/*
 * Checks how the name in SORVANE_AUDIO_OUTPUT picks an output device, how a device list is
 * printed, and which texts SORVANE_AUDIO_LATENCY accepts. The device tests run on a hand-built
 * list, so their results don't depend on the sound hardware present. Choosing and parsing return
 * either a value or an error, and the error message has to name the variable that was set.
 */
#include "vorla/audio_engines/output_devices.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace ae = vorla::audio_engines;
using ::testing::HasSubstr;

// After index, name and host API come output channels, input channels, default rate and the
// default-output mark. The names overlap on purpose, so renaming a device can change which lookups
// below are ambiguous. Every call builds a new list, which a test may alter freely.
ae::DeviceList machine() {
  ae::DeviceList list;
  list.version = "PortAudio V19";
  list.host_apis = {{"ALSA", true}, {"JACK Audio Connection Kit", false}};
  list.devices = {
      {0, "HDA Intel PCH: ALC892 Analog (hw:0,0)", "ALSA", 2, 2, 44100.0, false},
      {1, "HDA Intel PCH: ALC892 Digital (hw:0,1)", "ALSA", 2, 0, 44100.0, false},
      {2, "USB Mic: Audio (hw:1,0)", "ALSA", 0, 1, 48000.0, false},
      {3, "default", "ALSA", 32, 32, 44100.0, true},
      {4, "system", "JACK Audio Connection Kit", 2, 2, 48000.0, false},
      {5, "system monitor", "ALSA", 2, 0, 48000.0, false},
  };
  return list;
}

// An exact match wins before parts are tried; a part must then occur in just one output device.
// "hw:0,1" fits only device 1, while "system" would fit two if it were treated as a part.
TEST(ChooseOutputDevice, AnExactNameOrAUniquePartOfOneChooses) {
  struct Case {
    std::string name;
    int index;
  };
  const std::vector<Case> cases = {
      {"default", 3},
      {"system", 4},  // exact, though "system monitor" contains it
      {"Analog", 0},
      {"hw:0,1", 1},
      {"monitor", 5},
  };
  const auto list = machine();
  for (const auto& c : cases) {
    auto chosen = ae::choose_output_device(list, c.name);
    // The streamed text is evaluated only when the assertion fails, so error() is read only when
    // there is an error.
    ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().message;
    EXPECT_EQ(chosen->index, c.index) << c.name;
  }
}

TEST(ChooseOutputDevice, AnUnknownOrAmbiguousNameListsTheOutputDevices) {
  struct Case {
    std::string name;
    std::string says;
  };
  // "HDA" occurs in devices 0 and 1, "syst" in 4 and 5. "USB Mic" occurs in one name only, but
  // that device has 0 output channels and is left out of the search.
  const std::vector<Case> cases = {
      {"HDA", "more than one output device is named \"HDA\""},
      {"syst", "more than one output device is named \"syst\""},
      {"USB Mic", "no output device is named \"USB Mic\""},  // it has no outputs
      {"Default", "no output device is named \"Default\""},   // names are compared exactly
  };
  const auto list = machine();
  for (const auto& c : cases) {
    auto chosen = ae::choose_output_device(list, c.name);
    ASSERT_FALSE(chosen) << c.name;
    EXPECT_THAT(chosen.error().message, HasSubstr("SORVANE_AUDIO_OUTPUT: " + c.says)) << c.name;
    EXPECT_THAT(chosen.error().message, HasSubstr("\n  \"system\" (JACK Audio Connection Kit, 2 output channels)"));
    EXPECT_THAT(chosen.error().message, HasSubstr("\n  \"default\" (ALSA, 32 output channels)"));
    EXPECT_THAT(chosen.error().message, ::testing::Not(HasSubstr("USB Mic: Audio"))) << "not an output device";
  }
}

TEST(DeviceListing, ShowsEachHostApiWithItsDevicesAndTheMissingJackServer) {
  auto list = machine();
  // OSS has no device in the list, which brings out the "(no devices)" line. The flag below adds
  // the closing JACK line even though this list still holds a JACK device.
  list.host_apis.push_back({"OSS", false});
  list.jack_server_missing = true;
  const std::string text = ae::format_device_list(list);
  EXPECT_THAT(text, ::testing::StartsWith("PortAudio V19\nALSA (default host API)\n"
                                          "  \"HDA Intel PCH: ALC892 Analog (hw:0,0)\": 2 output channels, 2 input "
                                          "channels, default rate 44100 Hz\n"));
  EXPECT_THAT(text, HasSubstr("  \"default\": 32 output channels, 32 input channels, default rate 44100 Hz "
                              "(default output)\n"));
  EXPECT_THAT(text, HasSubstr("JACK Audio Connection Kit\n  \"system\": 2 output channels, 2 input channels, "
                              "default rate 48000 Hz\n"));
  EXPECT_THAT(text, HasSubstr("OSS\n  (no devices)\n"));
  EXPECT_THAT(text, ::testing::EndsWith("JACK: no server is running (its devices are listed while one runs)\n"));
}

// Both ends of the range are accepted. Empty text is valid but sets no latency: the outer result
// holds a value while the optional inside it is empty. A unit, a leading space, NaN and infinity
// are errors.
TEST(AudioLatency, SecondsFromZeroToTenOrNothing) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, true},        {"0.02", 0.02, true},           {"0", 0.0, true},
      {"10", 10.0, true},              {"1e-3", 0.001, true},          {"-0.1", std::nullopt, false},
      {"10.5", std::nullopt, false},   {"abc", std::nullopt, false},   {"0.1s", std::nullopt, false},
      {"nan", std::nullopt, false},    {"inf", std::nullopt, false},   {" 0.1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto parsed = ae::parse_latency(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(*parsed, c.seconds) << c.text;
    } else {
      EXPECT_THAT(parsed.error().message, HasSubstr("SORVANE_AUDIO_LATENCY")) << c.text;
    }
  }
}

}  // namespace
