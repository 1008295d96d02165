// The OSC front end's pieces without a socket: the map's rules, and what packets do to the engine,
// to standard output and to the sender.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osc_packets.hpp"
#include "recording_sink.hpp"
#include "sorvane_cli/osc/osc_map.hpp"
#include "sorvane_cli/osc/packet_handler.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"

namespace sorvane_cli::osc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using osc_packets::bundle;
using osc_packets::message;
using osc_packets::Packet;

// Pins the map's grammar by what it yields: comment and empty lines give no rule, tabs and spaces
// both separate words, and blanks around a line and a carriage return at its end are dropped.
TEST(OscMap, RulesOfEveryKind) {
  auto rules = parse_map(
      "# an example\n"
      "\n"
      "/speed velocity 0\n"
      "/kmh\tvelocity 2 0.25\r\n"
      "/shake acceleration 1\n"
      "/shake2 acceleration 1 -2.5\n"
      "   /accelerometer acceleration 0 1 2 minus-gravity  \n"
      "/g acceleration 3 4 5 9.80665\n"
      "/g2 acceleration 3 4 5 9.80665 minus-gravity\n"
      "/gps location 0 1\n");
  ASSERT_TRUE(rules) << rules.error();
  // ElementsAre also fixes the order, which must be that of the text. A scale left out becomes
  // 1.0. The number of indexes picks the kind of acceleration: "1 -2.5" is one index and a scale,
  // "3 4 5 9.80665" is three indexes and a scale and gives AccelerationMagnitude.
  EXPECT_THAT(*rules, ElementsAre(MapRule{"/speed", MapKind::Velocity, {0}, 1.0, false},
                                  MapRule{"/kmh", MapKind::Velocity, {2}, 0.25, false},
                                  MapRule{"/shake", MapKind::Acceleration, {1}, 1.0, false},
                                  MapRule{"/shake2", MapKind::Acceleration, {1}, -2.5, false},
                                  MapRule{"/accelerometer", MapKind::AccelerationMagnitude, {0, 1, 2}, 1.0, true},
                                  MapRule{"/g", MapKind::AccelerationMagnitude, {3, 4, 5}, 9.80665, false},
                                  MapRule{"/g2", MapKind::AccelerationMagnitude, {3, 4, 5}, 9.80665, true},
                                  MapRule{"/gps", MapKind::Location, {0, 1}, 1.0, false}));
}

// Messages are compared in full, since a user has only this text to find the fault in the map.
TEST(OscMap, EveryFaultNamesItsLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The second case shows that a comment line counts as a line. -1 and 256 lie just outside the
  // index range, and "0x" must fail although it begins with a valid digit, so a number has to fill
  // its whole word. For a location, minus-gravity is reported as a wrong number of arguments, not
  // with the message that velocity and acceleration give for it.
  const std::vector<Case> cases = {
      {"speed velocity 0", "line 1: address \"speed\" does not start with '/'"},
      {"#\n/sorvane/velocity velocity 0", "line 2: address \"/sorvane/velocity\" is reserved for the built-in addresses"},
      {"/a", "line 1: a kind must follow the address"},
      {"/a speed 0", "line 1: unknown kind \"speed\" (velocity, acceleration or location)"},
      {"/a velocity", "line 1: velocity takes one argument index and an optional scale"},
      {"/a velocity 0 1 2", "line 1: velocity takes one argument index and an optional scale"},
      {"/a velocity -1", "line 1: argument index \"-1\" is not a number from 0 to 255"},
      {"/a velocity 256", "line 1: argument index \"256\" is not a number from 0 to 255"},
      {"/a velocity 0x", "line 1: argument index \"0x\" is not a number from 0 to 255"},
      {"/a velocity 0 fast", "line 1: scale \"fast\" is not a finite number"},
      {"/a velocity 0 nan", "line 1: scale \"nan\" is not a finite number"},
      {"/a velocity 0 minus-gravity", "line 1: minus-gravity needs the three arguments of an acceleration"},
      {"/a acceleration 0 minus-gravity", "line 1: minus-gravity needs the three arguments of an acceleration"},
      {"/a acceleration", "line 1: acceleration takes one argument index and an optional scale"},
      {"/a acceleration 0 1 2 3 4",
       "line 1: acceleration takes one argument index and an optional scale, or three and an optional scale and "
       "minus-gravity"},
      {"/a acceleration 0 1 x", "line 1: argument index \"x\" is not a number from 0 to 255"},
      {"/a location 0", "line 1: location takes two argument indexes, latitude then longitude"},
      {"/a location 0 1 2", "line 1: location takes two argument indexes, latitude then longitude"},
      {"/a location 0 1 minus-gravity", "line 1: location takes two argument indexes, latitude then longitude"},
  };
  for (const auto& c : cases) {
    // The result holds either rules or an error, so the test stops at a text that parsed instead
    // of reading an error that is not there.
    auto rules = parse_map(c.text);
    ASSERT_FALSE(rules) << c.text;
    EXPECT_EQ(rules.error(), c.error) << c.text;
  }
}

// load_map puts the file's path in front of the fault. A fault in the text follows after a comma
// with its line number, a failure of the system after a colon without one.
TEST(OscMap, AFileThatCannotBeAMapIsRefusedByName) {
  testing_support::TempDir dir;
  testing_support::write_text(dir / "bad.map", "/a velocity 0\n/b location 1\n");
  auto bad = load_map(dir / "bad.map");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "OSC map " + (dir / "bad.map").string() +
                             ", line 2: location takes two argument indexes, latitude then longitude");
  auto missing = load_map(dir / "missing.map");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "OSC map " + (dir / "missing.map").string() + ": No such file or directory");
  // On Linux a directory can be opened for reading and only the read fails, so this fault comes
  // later than that of a missing file.
  auto directory = load_map(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_THAT(directory.error(), HasSubstr("Is a directory"));
}

// A handler over a recording engine, with the lines it prints and the replies it sends.
struct Rig {
  // The handler works on this Rig's own engine and stream, and the reply callback holds `this`, so
  // a Rig must stay where it was built: a copy would still send its replies to the first one.
  explicit Rig(std::vector<MapRule> rules = {})
      : handler(std::move(rules), engine, out, [this](std::span<const std::byte> packet, const Endpoint& to) {
          // The reply arrives as a view of bytes, which is copied here because the tests decode it
          // long after the callback has returned.
          replies.emplace_back(Packet(packet.begin(), packet.end()), to);
        }) {}
  void send(const Packet& packet) { handler.handle(packet, from); }

  // Members are built in the order of their declaration, so the handler stays last: the engine,
  // the stream and the replies exist before it and outlive it.
  testing_support::RecordingSink engine;
  std::ostringstream out;
  std::vector<std::pair<Packet, Endpoint>> replies;
  // No socket is behind this endpoint. Its address appears in the refusal lines and its port is
  // where a meter reply goes when the message names no other.
  Endpoint from{boost::asio::ip::make_address("127.0.0.1"), 40000};
  PacketHandler handler;
};

// One packet and all it may cause. `refused` is both the expected counter and the number of log
// lines, and stays 0 for packets that are accepted.
struct Case {
  std::string name;
  Packet packet;
  std::vector<std::string> calls;
  std::string out;
  std::uint64_t refused = 0;
};

// Sends each packet to a handler of its own. With a shared one the counters would add up, and a
// refusal could be held back because an earlier case had just logged one of its kind.
void run_cases(const std::vector<Case>& cases, const std::vector<MapRule>& rules = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log("sorvane_cli::osc=error");
    Rig rig(rules);
    // No error from add_album, since the album and play cases expect the calls and lines of an
    // album that was taken.
    rig.engine.add_album_error = std::nullopt;
    rig.send(c.packet);
    EXPECT_EQ(rig.engine.calls, c.calls);
    EXPECT_EQ(rig.out.str(), c.out);
    EXPECT_EQ(rig.handler.counters().refused.load(), c.refused);
    // This equality holds because no case has two refusals of the same kind; further ones within a
    // second would be counted but not logged.
    EXPECT_EQ(log.lines().size(), c.refused) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    // Counts datagrams and not messages: a bundle of three messages is 1, and so is a packet that
    // was refused.
    EXPECT_EQ(rig.handler.counters().packets.load(), 1u);
  }
}

TEST(OscPackets, EveryAddressMakesTheCallsAndPrintsTheLinesOfItsRestRoute) {
  // The C++ type of a value picks its OSC type: 2.5f goes out as f and 3 as i, which is accepted
  // where an f is expected. The track word is an i whose bits are read as unsigned, so -2147483648
  // arrives as 2147483648. It is spelled -2147483647 - 1 because the plain literal does not fit an
  // int and would be sent as a 64-bit h. 0x0201001A is 33619994 in decimal.
  const std::vector<Case> cases = {
      {"velocity", message("/sorvane/velocity", {2.5f}), {"velocity 2.5"}, ""},
      {"velocity from an int", message("/sorvane/velocity", {3}), {"velocity 3"}, ""},
      {"acceleration", message("/sorvane/acceleration", {0.5f}), {"accel 0.5"}, ""},
      {"location: longitude, latitude", message("/sorvane/location", {-118.25f, 34}), {"location -118.25 34"}, ""},
      {"album", message("/sorvane/album", {std::string("/a/b")}), {"add_album /a/b"}, "Adding /a/b\n"},
      {"play", message("/sorvane/play", {std::string("/a/b")}), {"add_album /a/b", "resume"}, "/a/b\n"},
      {"pause", message("/sorvane/pause"), {"pause"}, "Pausing\nPause Called\n"},
      {"pause from a button, whose value is ignored", message("/sorvane/pause", {1.0f}), {"pause"},
       "Pausing\nPause Called\n"},
      {"resume", message("/sorvane/resume", {0}), {"resume"}, "Resuming\nResume Called\n"},
      {"track update", message("/sorvane/track/update", {std::string("a.wav"), -2147483647 - 1, 1.5f, 2}),
       {"plug_in a.wav 2147483648 1.5 2"}, ""},
      {"track setting", message("/sorvane/track/setting", {std::string("b.wav"), 0x0201001A, 1, 2.5f}),
       {"settings b.wav 33619994 1 2.5"}, ""},
  };
  run_cases(cases);
}

// Each case expects no call and no output, so a message is checked in full before the engine hears
// of it.
TEST(OscPackets, WrongArgumentsAndUnknownAddressesAreRefusedAndCounted) {
  // Only an i may stand for an f: the double 3.0 is refused although its value would fit. The
  // track word is stricter still and takes neither an f nor an h. An OSC pattern such as
  // /sorvane/veloc* is compared as plain text and so is an unknown address.
  const std::vector<Case> cases = {
      {"velocity without a value", message("/sorvane/velocity"), {}, "", 1},
      {"velocity as a string", message("/sorvane/velocity", {std::string("3")}), {}, "", 1},
      {"velocity as a double", message("/sorvane/velocity", {3.0}), {}, "", 1},
      {"two velocities", message("/sorvane/velocity", {1.0f, 2.0f}), {}, "", 1},
      {"location without latitude", message("/sorvane/location", {1.0f}), {}, "", 1},
      {"album without a path", message("/sorvane/album", {1}), {}, "", 1},
      {"play with two paths", message("/sorvane/play", {std::string("a"), std::string("b")}), {}, "", 1},
      {"update word as a float", message("/sorvane/track/update", {std::string("a.wav"), 1.0f, 1.0f, 2.0f}), {},
       "", 1},
      {"update word as a 64-bit int",
       message("/sorvane/track/setting", {std::string("a.wav"), std::int64_t{1}, 1.0f, 2.0f}), {}, "", 1},
      {"setting with one value", message("/sorvane/track/setting", {std::string("a.wav"), 1, 1.0f}), {}, "", 1},
      {"meter without a name", message("/sorvane/meter"), {}, "", 1},
      {"unknown address", message("/sorvane/stop"), {}, "", 1},
      {"patterns are not expanded", message("/sorvane/veloc*", {1.0f}), {}, "", 1},
      {"no leading slash", message("sorvane/velocity", {1.0f}), {}, "", 1},
  };
  run_cases(cases);
}

// The three refusals are of different kinds, so all of them are logged although they come from one
// sender in quick succession.
TEST(OscPackets, TheRefusalSaysWhatWasWrongAndFromWhom) {
  testing_support::LogCapture log("sorvane_cli::osc=error");
  Rig rig;
  rig.send(message("/sorvane/velocity", {std::string("3")}));
  // Control characters from the network are escaped, so that an address with a line break in it
  // cannot split the log line in two.
  rig.send(message("/sorvane/\n\x01unknown"));
  // These 17 bytes have no terminating zero, so there is no address to quote and the line speaks
  // of a packet instead of a message.
  rig.send(osc_packets::bytes("/sorvane/velocity"));
  EXPECT_THAT(log.messages(),
              ElementsAre("OSC message \"/sorvane/velocity\" from 127.0.0.1 refused: arguments ,s where ,f was "
                          "expected (an i may stand for an f)",
                          "OSC message \"/sorvane/\\n\\u{1}unknown\" from 127.0.0.1 refused: unknown address",
                          "OSC packet from 127.0.0.1 refused: the address is not a terminated, padded string"));
}

// Two sorts of failure are kept apart: a bundle whose structure is broken applies nothing, while a
// well-formed message with wrong arguments is refused alone and its neighbours still apply.
TEST(OscPackets, BundlesApplyTheirMessagesInOrderAtOnceWhateverTheirTimeTags) {
  const Packet pause = message("/sorvane/pause");
  const Packet resume = message("/sorvane/resume");
  const Packet bad = message("/sorvane/velocity", {std::string("x")});
  // Far in the future: 2106.
  constexpr std::uint64_t LATER = 0xFFFFFFF000000000u;
  // The message is wrapped MAX_BUNDLE_DEPTH times, which is the deepest nesting still accepted;
  // one more layer gives the first that is refused.
  Packet deep = message("/sorvane/velocity", {9.0f});
  for (std::size_t depth = 0; depth < MAX_BUNDLE_DEPTH; ++depth) deep = bundle({deep});
  Packet too_deep = bundle({deep});
  // The call lists are compared in order. In the broken bundles a good pause comes first, so
  // acting on elements while still reading would show up as a call. The cut bundles give their
  // length because their text contains zeros: a bundle's head is 16 bytes, so 12 leave half a time
  // tag, and 19 leave three of the four bytes of an element's size.
  const std::vector<Case> cases = {
      {"pause then resume", bundle({pause, resume}), {"pause", "resume"},
       "Pausing\nPause Called\nResuming\nResume Called\n"},
      {"a future time tag", bundle({resume, pause}, LATER), {"resume", "pause"},
       "Resuming\nResume Called\nPausing\nPause Called\n"},
      {"bundles inside bundles",
       bundle({message("/sorvane/velocity", {1.0f}), bundle({message("/sorvane/velocity", {2.0f}), bundle({})}),
               message("/sorvane/velocity", {3.0f})}),
       {"velocity 1", "velocity 2", "velocity 3"}, ""},
      {"nested as deep as allowed", deep, {"velocity 9"}, ""},
      {"nested deeper", too_deep, {}, "", 1},
      {"an empty bundle", bundle({}), {}, ""},
      {"a refused message among good ones", bundle({pause, bad, resume}), {"pause", "resume"},
       "Pausing\nPause Called\nResuming\nResume Called\n", 1},
      {"an element larger than the bundle: nothing applied", bundle({pause, resume}, 1, {16, 200}), {}, "", 1},
      {"an element size that is not a multiple of 4", bundle({pause, resume}, 1, {16, 15}), {}, "", 1},
      {"a broken message inside: nothing applied", bundle({pause, osc_packets::bytes("/sorvane/resume\0,")}), {},
       "", 1},
      {"a bundle cut in its time tag", osc_packets::bytes(std::string("#bundle\0\0\0\0", 12)), {}, "", 1},
      {"a bundle cut in an element's size", osc_packets::bytes(std::string("#bundle\0\0\0\0\0\0\0\0\1\0\0", 19)), {},
       "", 1},
  };
  run_cases(cases);
}

// Most of these packets carry the address of a real command that needs no arguments, so a handler
// that acted before checking the rest would be caught by its call.
TEST(OscPackets, MalformedPacketsAreRefusedWhole) {
  // The lengths follow from padding to 4 bytes. "/sorvane/pause" fills 16 bytes with its zeros, so
  // a packet of 16 ends before the type tags, and one of 24 with the tags "," has 4 bytes that no
  // tag accounts for. "/sorvane/velocity" fills 20 and ",f" 4 more, so 26 leaves two of the
  // float's four bytes.
  const std::vector<Case> cases = {
      {"empty", {}, {}, "", 1},
      {"random bytes", osc_packets::bytes("\x93\x11\xfe\x00\x42\x42\x42\x42"), {}, "", 1},
      {"an unterminated address", osc_packets::bytes("/sorvane/pause"), {}, "", 1},
      {"no type tags", osc_packets::bytes(std::string("/sorvane/pause\0\0", 16)), {}, "", 1},
      {"type tags without ','", osc_packets::bytes(std::string("/sorvane/pause\0\0f\0\0\0\0\0\0\0", 24)), {}, "", 1},
      {"an argument cut short", osc_packets::bytes(std::string("/sorvane/velocity\0\0\0,f\0\0\0\0", 26)), {}, "", 1},
      {"arguments left over", osc_packets::bytes(std::string("/sorvane/pause\0\0,\0\0\0\0\0\0\0", 24)), {}, "", 1},
      {"an unknown type tag", osc_packets::bytes(std::string("/sorvane/pause\0\0,Q\0\0", 20)), {}, "", 1},
  };
  run_cases(cases);
}

TEST(OscPackets, MappedAddressesBecomeReadingsInFileOrder) {
  // Two rules for /both, velocity first though its argument comes last: the readings must follow
  // the order of the rules, not that of the arguments.
  auto rules = parse_map(
      "/accelerometer acceleration 0 1 2 minus-gravity\n"
      "/raw acceleration 0 1 2 0.5\n"
      "/gps location 0 1\n"
      "/kmh velocity 1 0.25\n"
      "/both velocity 2\n"
      "/both location 0 1\n");
  ASSERT_TRUE(rules) << rules.error();
  // The magnitude of (0, 6, 8) is 10, less gravity 0.19335; that of (0, 0, 0) is 0 and gives
  // 9.80665, as the sign is dropped. /raw gives 5 * 0.5 = 2.5 and /kmh 10 * 0.25 = 2.5. The
  // expected text is computed in double and narrowed once, so that it agrees to the last digit. A
  // map names latitude first, but the engine is called with longitude first. With two arguments
  // /both lacks index 2, and its location is dropped too.
  const std::vector<Case> cases = {
      {"near rest", message("/accelerometer", {0.0f, 6.0f, 8}), {fmt::format("accel {}", static_cast<float>(10.0 - 9.80665))}, ""},
      {"moving", message("/accelerometer", {3, 4.0f, 12.0f}), {fmt::format("accel {}", static_cast<float>(13.0 - 9.80665))}, ""},
      {"falling: the distance from gravity", message("/accelerometer", {0.0f, 0.0f, 0.0f}),
       {fmt::format("accel {}", static_cast<float>(9.80665))}, ""},
      {"scaled magnitude", message("/raw", {3.0f, 4.0f, 0}), {"accel 2.5"}, ""},
      {"latitude first", message("/gps", {34.06123f, -118.24368f}), {"location -118.24368 34.06123"}, ""},
      {"scaled velocity, extra arguments ignored", message("/kmh", {std::string("x"), 10, 7.0f}),
       {"velocity 2.5"}, ""},
      {"two rules", message("/both", {34.0f, -118.0f, 2.0f}), {"velocity 2", "location -118 34"}, ""},
      {"an argument missing: no rule applied", message("/both", {34.0f, -118.0f}), {}, "", 1},
      {"a string where a number is mapped", message("/gps", {std::string("34"), 1.0f}), {}, "", 1},
      {"an unmapped address", message("/gyroscope", {1.0f, 2.0f, 3.0f}), {}, "", 1},
  };
  run_cases(cases, *rules);
}

// The engine's answer is changed between the messages, and the replies are compared at the end in
// the order they were sent.
TEST(OscPackets, TheMeterIsAnsweredToTheSenderOrToItsReplyPort) {
  Rig rig;
  // 3000000000 is above 2147483647, the largest 32-bit i, which is why the last of the three
  // numbers travels as an h.
  rig.engine.meter = vorla::metering::RMSData{{120, 512, 3000000000u}, -12.5f};
  rig.send(message("/sorvane/meter", {std::string("a.wav")}));
  rig.send(message("/sorvane/meter", {std::string("a.wav"), 9001}));
  // Without the three numbers the reply ends after the level, and silence is sent as minus
  // infinity, not as a missing value.
  rig.engine.meter = vorla::metering::RMSData{{}, -std::numeric_limits<float>::infinity()};
  rig.send(message("/sorvane/meter", {std::string("quiet.wav")}));
  // When the engine has no reading the sender still gets a reply, with the name alone.
  rig.engine.meter.reset();
  rig.send(message("/sorvane/meter", {std::string("none.wav")}));
  // 0 and 65536 are the nearest values outside the range of ports. Both messages are refused
  // before the engine is asked, so six messages make only four meter calls.
  rig.send(message("/sorvane/meter", {std::string("none.wav"), 0}));
  rig.send(message("/sorvane/meter", {std::string("none.wav"), 65536}));
  EXPECT_EQ(rig.engine.calls, (std::vector<std::string>{"meter a.wav", "meter a.wav", "meter quiet.wav", "meter none.wav"}));
  EXPECT_EQ(rig.handler.counters().refused.load(), 2u);
  // Stops the test here if replies are missing, since the loop below indexes them.
  ASSERT_EQ(rig.replies.size(), 4u);

  // The type tags are listed without the leading comma, as liblo returns them.
  struct Expected {
    std::string types;
    std::vector<std::string> arguments;
    unsigned short port;
  };
  const std::vector<Expected> expected = {
      {"sfiih", {"a.wav", "-12.5", "120", "512", "3000000000"}, 40000},
      {"sfiih", {"a.wav", "-12.5", "120", "512", "3000000000"}, 9001},
      {"sf", {"quiet.wav", "-inf"}, 40000},
      {"s", {"none.wav"}, 40000},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto decoded = osc_packets::decode(rig.replies[i].first);
    ASSERT_TRUE(decoded) << i;
    EXPECT_EQ(decoded->address, "/sorvane/meter");
    EXPECT_EQ(decoded->types, expected[i].types) << i;
    EXPECT_EQ(decoded->arguments, expected[i].arguments) << i;
    // A message can choose only the port: the reply goes to the sender's own address in every case
    // here.
    EXPECT_EQ(rig.replies[i].second.address(), rig.from.address());
    EXPECT_EQ(rig.replies[i].second.port(), expected[i].port);
  }
}

// A socket that serves IPv4 and IPv6 together reports an IPv4 sender as ::ffff:10.0.0.5. Such an
// address is shown in its IPv4 form, while a real IPv6 address stays as it is.
TEST(OscPackets, SendersAreShownWithoutTheirIpv6Wrapping) {
  EXPECT_EQ(sender_text(Endpoint(boost::asio::ip::make_address("::ffff:10.0.0.5"), 1)), "10.0.0.5");
  EXPECT_EQ(sender_text(Endpoint(boost::asio::ip::make_address("::1"), 1)), "::1");
  EXPECT_EQ(sender_text(Endpoint(boost::asio::ip::make_address("192.168.1.20"), 1)), "192.168.1.20");
}


// ---- refusals in floods: a line a second per sender and kind, with counts ----

struct Clocked : Rig {
  // The clock reads `now` through `this`, so a test moves time by hand and never sleeps. The
  // member has its initial value before this body runs.
  Clocked() {
    handler.set_clock([this] { return now; });
  }
  // Sets the time counted from the start of the test; it does not add to the current time.
  void at(std::chrono::microseconds when) { now = PacketHandler::Clock::time_point{} + when; }
  PacketHandler::Clock::time_point now{};
};

// The count a line of held-back refusals gives, or nothing for another line.
std::optional<std::uint64_t> held_count(const std::string& line) {
  // The phrase ends before the sender, so it finds the line of a single sender as well as the
  // shared one for "other senders".
  const auto end = line.find(" more OSC refusals like this from ");
  if (end == std::string::npos) return std::nullopt;
  return std::stoull(line.substr(0, end));
}

// Only handle() is called during the flood, so the middle line shows that an arriving refusal
// writes out a count that has come due.
TEST(OscRefusals, FiftyThousandDistinctUnknownAddressesFromOneSenderGiveALineASecondWithTheirCounts) {
  testing_support::LogCapture log("sorvane_cli::osc=error");
  Clocked rig;
  // Message 0 is logged at once, and 1 to 24999 fall within the first second and are held. Message
  // 25000 comes at exactly 1 s: it first brings out the count of 24999, then is held itself as the
  // first of the next 25000.
  for (int i = 0; i < 50000; ++i) {
    rig.at(std::chrono::microseconds(40 * i));  // 2 s in all
    rig.send(message("/unknown/" + std::to_string(i), {1.0f}));
  }
  EXPECT_EQ(rig.handler.counters().refused.load(), 50000u);
  ASSERT_TRUE(rig.handler.next_count_due());
  EXPECT_EQ(*rig.handler.next_count_due(), PacketHandler::Clock::time_point{} + std::chrono::seconds(2))
      << "the count of the second second is due a second after the count of the first";
  // The time is passed in and not taken from the clock, which still stands 40 microseconds short
  // of 2 s. A count is written at the very moment it is due.
  rig.handler.write_due_counts(*rig.handler.next_count_due());
  EXPECT_FALSE(rig.handler.next_count_due()) << "nothing is held back any more";

  const std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lines[0], "OSC message \"/unknown/0\" from 127.0.0.1 refused: unknown address");
  EXPECT_EQ(lines[1], "24999 more OSC refusals like this from 127.0.0.1 in 1.0 s; the last: OSC message "
                      "\"/unknown/24999\" from 127.0.0.1 refused: unknown address");
  EXPECT_EQ(lines[2], "25000 more OSC refusals like this from 127.0.0.1 in 1.0 s; the last: OSC message "
                      "\"/unknown/49999\" from 127.0.0.1 refused: unknown address");
}

// The limit is kept for each pair of sender and kind, so one noisy source does not hide another's
// first refusal.
TEST(OscRefusals, EachKindAndEachSenderHasItsOwnLineAndARepeatGoesToTheLogsFolding) {
  testing_support::LogCapture log("sorvane_cli::osc=error");
  Clocked rig;
  const Endpoint other{boost::asio::ip::make_address("10.0.0.2"), 5000};
  // Logged at time 0, which starts the second in which further unknown addresses from this sender
  // are held.
  rig.send(message("/a"));
  rig.send(message("/sorvane/velocity", {std::string("x")}));
  rig.handler.handle(message("/b"), other);
  rig.send(osc_packets::bytes("/sorvane/velocity"));
  rig.send(osc_packets::bytes("/sorvane/velocity"));  // the same line again: the log folds it
  rig.send(message("/c"));                              // the same kind as /a within the second: held
  // Five lines for six refusals: only /c is missing. The second malformed packet gives the same
  // text as the first and is passed on, not held.
  EXPECT_THAT(log.messages(),
              ElementsAre("OSC message \"/a\" from 127.0.0.1 refused: unknown address",
                          "OSC message \"/sorvane/velocity\" from 127.0.0.1 refused: arguments ,s where ,f was "
                          "expected (an i may stand for an f)",
                          "OSC message \"/b\" from 10.0.0.2 refused: unknown address",
                          "OSC packet from 127.0.0.1 refused: the address is not a terminated, padded string",
                          "OSC packet from 127.0.0.1 refused: the address is not a terminated, padded string"));

  rig.at(std::chrono::milliseconds(999));
  rig.handler.write_due_counts(rig.now);
  EXPECT_EQ(log.messages().size(), 5u) << "not due before a second has passed";
  // The count starts a new second, which is why /d at 1500 ms is held again although nothing was
  // logged for it yet.
  rig.at(std::chrono::milliseconds(1000));
  rig.handler.write_due_counts(rig.now);
  EXPECT_EQ(log.messages().back(), "1 more OSC refusals like this from 127.0.0.1 in 1.0 s; the last: OSC message "
                                   "\"/c\" from 127.0.0.1 refused: unknown address");
  rig.at(std::chrono::milliseconds(1500));
  rig.send(message("/d"));
  EXPECT_EQ(log.messages().size(), 6u) << "within a second of the count: held";
  // The span in the line runs from the last count at 1.0 s to now, hence 4.0 s. /e is then held in
  // its turn, so the count stays the last line.
  rig.at(std::chrono::milliseconds(5000));
  rig.send(message("/e"));
  EXPECT_EQ(log.messages().back(), "1 more OSC refusals like this from 127.0.0.1 in 4.0 s; the last: OSC message "
                                   "\"/d\" from 127.0.0.1 refused: unknown address")
      << "a held refusal is counted before the next one is weighed";
  // Held refusals are counted when they arrive: /c, /d and /e are among the eight.
  EXPECT_EQ(rig.handler.counters().refused.load(), 8u);
}

// The table of counts has a fixed size, so a flood from many addresses cannot make it grow;
// senders that find no room share one entry.
TEST(OscRefusals, SendersBeyondTheTableShareOneCount) {
  testing_support::LogCapture log("sorvane_cli::osc=error");
  Clocked rig;
  // 44 senders find no room: the first of them is logged and the other 43 are held in the shared
  // entry.
  const std::size_t senders = MAX_REFUSAL_COUNTS + 44;
  for (std::size_t k = 0; k < senders; ++k) {
    const Endpoint from{boost::asio::ip::make_address_v4(static_cast<std::uint32_t>(0x0A000000u + k)), 5000};
    rig.handler.handle(message("/x"), from);
  }
  EXPECT_EQ(log.messages().size(), MAX_REFUSAL_COUNTS + 1) << "one line each, and one for the first of the rest";
  // The senders with an entry of their own sent one message each and hold nothing back, so the
  // last line is the shared count. It still names the address of the last refusal, here the
  // highest one.
  rig.at(std::chrono::seconds(1));
  rig.handler.write_due_counts(rig.now);
  const std::string last = log.messages().back();
  EXPECT_EQ(held_count(last), 43u) << last;
  EXPECT_THAT(last, HasSubstr(" from other senders in 1.0 s; the last: OSC message \"/x\" from 10.0.1.43 refused"));
}

}  // namespace
}  // namespace sorvane_cli::osc

namespace sorvane_cli::osc {
namespace {

// Readings out of range never become commands: the message is refused, counted and logged with
// the reason; a mapped message whose readings are not all in range applies none of them.
TEST(OscPackets, ReadingsOutOfRangeAreRefusedWithTheirReason) {
  // The velocity rule comes first and the location after it, so the mapped case below shows that a
  // fault in one reading also stops another that is in range.
  auto rules = parse_map("/both velocity 2\n/both location 0 1\n");
  ASSERT_TRUE(rules) << rules.error();
  struct Refusal {
    std::string name;
    Packet packet;
    std::string line;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // These messages have the right types and fail only by value; a NaN is a valid f and has to be
  // caught here too. Longitude comes first in /sorvane/location, so 95 is the latitude. The values
  // print exactly as written because a float holds 100.5 without rounding.
  const std::vector<Refusal> cases = {
      {"negative velocity", message("/sorvane/velocity", {-1.0f}),
       "OSC message \"/sorvane/velocity\" from 127.0.0.1 refused: velocity -1 m/s is negative"},
      {"velocity above the range", message("/sorvane/velocity", {100.5f}),
       "OSC message \"/sorvane/velocity\" from 127.0.0.1 refused: velocity 100.5 m/s is above 100 m/s"},
      {"acceleration not a number", message("/sorvane/acceleration", {nan}),
       "OSC message \"/sorvane/acceleration\" from 127.0.0.1 refused: acceleration NaN is not a finite number"},
      {"latitude out of range", message("/sorvane/location", {10.0f, 95.0f}),
       "OSC message \"/sorvane/location\" from 127.0.0.1 refused: latitude 95 is not within -90..90"},
      {"a mapped velocity out of range: the location is not applied either", message("/both", {34.0f, -118.0f, 200}),
       "OSC message \"/both\" from 127.0.0.1 refused: velocity 200 m/s is above 100 m/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log("sorvane_cli::osc=error");
    Rig rig(*rules);
    rig.send(c.packet);
    EXPECT_THAT(rig.engine.calls, testing::IsEmpty());
    EXPECT_EQ(rig.out.str(), "");
    EXPECT_EQ(rig.handler.counters().refused.load(), 1u);
    // `messages` leaves refused ones out, unlike `packets`, which counts whatever arrives.
    EXPECT_EQ(rig.handler.counters().messages.load(), 0u);
    EXPECT_THAT(log.messages(), ElementsAre(c.line));
  }
  // The edges of the range are readings like any other.
  Rig rig(*rules);
  rig.send(message("/sorvane/velocity", {100.0f}));
  rig.send(message("/sorvane/velocity", {0.0f}));
  // Both ends belong to the range: exactly 100 is accepted, and 0 is not taken for negative.
  EXPECT_EQ(rig.engine.calls, (std::vector<std::string>{"velocity 100", "velocity 0"}));
}

}  // namespace
}  // namespace sorvane_cli::osc
