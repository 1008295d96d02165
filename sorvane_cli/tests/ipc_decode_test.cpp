// Request decoding from hand-built payloads, and frame reading over a socket pair.
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

// GCC's -Wnull-dereference fires inside Asio's scheduler once it is inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#pragma GCC diagnostic pop
#include <gtest/gtest.h>

#include "sorvane_cli/accept_backoff.hpp"
#include "sorvane_cli/ipc/ipc_reader.hpp"
#include "sorvane_cli/ipc/request.hpp"
#include "testing/ipc_frames.hpp"

namespace {

using namespace sorvane_cli::ipc;
using namespace testing_support::ipc_frames;

// Values are unsigned so that bytes such as 0xFF can be written in braces without a narrowing
// error. Each one is cut down to a single char, so keep them within 0 to 255. Zero bytes are kept,
// which a plain string literal would lose at the first NUL.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned value : values) out.push_back(static_cast<char>(value));
  return out;
}

// Wire types, by their numbers on the wire.
constexpr std::uint8_t VARINT = 0, FIXED64 = 1, LEN = 2, START_GROUP = 3, END_GROUP = 4, FIXED32 = 5;

// The unknown argument is the raw bytes expected to be set aside inside this message, not at
// request level.
ControlRequest control_with(ControlAction action, std::string unknown = {}) {
  return ControlRequest{action, std::move(unknown)};
}

SetEngine engine_with(EngineInput input, float a, float b, std::string unknown = {}) {
  return SetEngine{input, a, b, std::move(unknown)};
}

// Works for any message with these five members. They are set by name, so the two track messages
// can share it whatever order their members are declared in.
template <typename Message>
Message track_with(std::uint64_t id, float a, float b, std::string name, std::string unknown = {}) {
  Message message;
  message.parameter_id = id;
  message.value = a;
  message.value2 = b;
  message.track_name = std::move(name);
  message.unknown_fields = std::move(unknown);
  return message;
}

// Unknown bytes exist on two levels. Those passed here belong to the request itself, while a
// nested message carries its own, so a test must put them on the level where the field was sent.
Request req(RequestMessage message, std::string unknown = {}) { return Request{std::move(message), std::move(unknown)}; }

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param) { return param.param.name; }

// The expected value is a whole Request, so a case pins the chosen alternative, its fields and the
// unknown bytes together.
struct DecodeCase {
  std::string name;
  std::string payload;
  Request expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the name; otherwise it would dump
// the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }
class DecodeSucceeds : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeSucceeds, YieldsTheRequest) {
  const DecodeCase& test = GetParam();
  auto decoded = decode_request(test.payload);
  // Must be an ASSERT: the lines below dereference the result, which holds no request after a
  // failure.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  // Checked apart from the full comparison so that a wrong alternative shows up as two differing
  // index numbers.
  EXPECT_EQ(decoded->message.index(), test.expected.message.index());
  EXPECT_EQ(*decoded, test.expected);
}

// All 64 bits are set and a varint byte carries seven of them, so this takes ten bytes, the
// longest a valid varint can be.
const std::string ten_byte_minus_one = varint(static_cast<std::uint64_t>(-1));
// Holds a varint, a string and an empty inner group numbered 3, so skipping field 9 means walking
// through nested fields until the matching end tag, not just jumping over a length.
const std::string group_field_9 =
    key(9, START_GROUP) + varint_field(1, 5) + bytes_field(2, "x") + key(3, START_GROUP) + key(3, END_GROUP) +
    key(9, END_GROUP);

// Unknown fields are expected as raw bytes, tag included, in order of arrival. control(7) must
// leave 0x08 0x07, where 0x08 is field 1 with wire type 0. An enum value out of range leaves the
// earlier one standing, so 1 followed by 4 still gives PAUSE. Unknown fields before and after an
// alternative end up in one string, as with fields 7 and 536870911 around add_album. A repeated
// alternative starts from defaults: id 7 and a.wav vanish when the second one arrives. The bytes
// 0x81 0x80 0x00 are a padded way to write 1.
INSTANTIATE_TEST_SUITE_P(
    Rules, DecodeSucceeds,
    ::testing::Values(
        DecodeCase{"EmptyPayloadHasNoAlternative", "", req(std::monostate{})},
        DecodeCase{"ControlWithoutActionResumes", bytes_field(1, ""), req(control_with(ControlAction::RESUME))},
        DecodeCase{"ControlPause", control(1), req(control_with(ControlAction::PAUSE))},
        DecodeCase{"ControlThree", control(3), req(control_with(ControlAction::CONTROL_3))},
        DecodeCase{"ActionOutOfRangeReadsAsResumeAndIsSetAside", control(7),
                   req(control_with(ControlAction::RESUME, bytes({0x08, 0x07})))},
        DecodeCase{"ActionOutOfRangeKeepsThePreviousValue",
                   bytes_field(1, varint_field(1, 1) + varint_field(1, 4)),
                   req(control_with(ControlAction::PAUSE, bytes({0x08, 0x04})))},
        DecodeCase{"NegativeActionIsOutOfRange", bytes_field(1, key(1, VARINT) + ten_byte_minus_one),
                   req(control_with(ControlAction::RESUME, key(1, VARINT) + ten_byte_minus_one))},
        // The low 32 bits of 2^32 + 1 are 1, a valid value.
        DecodeCase{"EnumReadAsSigned32Bits", bytes_field(1, varint_field(1, (1ull << 32) + 1)),
                   req(control_with(ControlAction::PAUSE))},
        DecodeCase{"InputOutOfRangeIsAcceleration", set_engine(5, 2.5f),
                   req(engine_with(EngineInput::ACCELERATION, 2.5f, 0.0f, bytes({0x08, 0x05})))},
        DecodeCase{"LocationWithoutLatitude", bytes_field(2, varint_field(1, 2) + float_field(2, -118.25f)),
                   req(engine_with(EngineInput::LOCATION, -118.25f, 0.0f))},
        DecodeCase{"FieldsInAnyOrderAndLastScalarWins",
                   bytes_field(2, float_field(3, 34.0f) + float_field(2, 1.0f) + varint_field(1, 1) +
                                      float_field(2, 3.5f) + varint_field(1, 2)),
                   req(engine_with(EngineInput::LOCATION, 3.5f, 34.0f))},
        DecodeCase{"LastAlternativeWins", control(1) + set_engine(1, 4.0f),
                   req(engine_with(EngineInput::VELOCITY, 4.0f, 0.0f))},
        DecodeCase{"RepeatedAlternativeIsReplacedNotMerged",
                   bytes_field(3, varint_field(1, 7) + bytes_field(4, "a.wav")) + bytes_field(3, float_field(2, 1.5f)),
                   req(track_with<UpdateTrack>(0, 1.5f, 0.0f, ""))},
        DecodeCase{"UpdateTrackWithEveryField", update_track(4294967297ull, 0.5f, -2.0f, "lead.wav"),
                   req(track_with<UpdateTrack>(4294967297ull, 0.5f, -2.0f, "lead.wav"))},
        DecodeCase{"UpdateTrackSettings", update_track_settings(0x8000'0005u, 1.0f, 2.0f, "caf\xC3\xA9 \xE2\x99\xAB.wav"),
                   req(track_with<UpdateTrackSettings>(0x8000'0005u, 1.0f, 2.0f, "caf\xC3\xA9 \xE2\x99\xAB.wav"))},
        DecodeCase{"MeterRequest", meter("pad.wav"), req(TrackMeterRequest{"pad.wav", ""})},
        DecodeCase{"AddAlbumIgnoresUndefinedField9",
                   bytes_field(6, bytes_field(1, "/albums/night") + varint_field(9, 300)),
                   req(AddAlbum{"/albums/night", varint_field(9, 300)})},
        DecodeCase{"UnknownFieldsOfEveryWireTypeAreSkipped",
                   varint_field(7, 1) + key(8, FIXED64) + std::string(8, '\x01') + bytes_field(10, "zz") +
                       key(11, FIXED32) + std::string(4, '\x02') + group_field_9 + add_album("/a") +
                       varint_field(536870911, 3),
                   req(AddAlbum{"/a", ""},
                       varint_field(7, 1) + key(8, FIXED64) + std::string(8, '\x01') + bytes_field(10, "zz") +
                               key(11, FIXED32) + std::string(4, '\x02') + group_field_9 +
                               varint_field(536870911, 3))},
        DecodeCase{"EmptyStringsAndNonMinimalVarints",
                   bytes_field(3, bytes({0x08, 0x81, 0x80, 0x00}) + bytes_field(4, "")),
                   req(track_with<UpdateTrack>(1, 0.0f, 0.0f, ""))}),
    case_name<DecodeCase>);

// Decoding keeps the full 64-bit id, as the table above expects; word() is what cuts it down.
// 4294967297 is 2^32 + 1, so its low half is 1, and an id with all bits set gives 0xFFFFFFFF.
TEST(DecodeRequest, ParameterIdKeepsItsLow32Bits) {
  auto decoded = decode_request(update_track(4294967297ull, 0.0f, 0.0f, "t.wav"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::get<UpdateTrack>(decoded->message).word(), 1u);
  auto largest = decode_request(update_track_settings(~0ull, 0.0f, 0.0f, "t.wav"));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(std::get<UpdateTrackSettings>(largest->message).word(), 0xFFFF'FFFFu);
}

// The error is given as kind, message name and field number. The number is 0 where the tag itself
// could not be read or was invalid.
struct FailureCase {
  std::string name;
  std::string payload;
  DecodeError expected;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
class DecodeFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DecodeFails, WithTheError) {
  const FailureCase& test = GetParam();
  auto decoded = decode_request(test.payload);
  // Stops the test if decoding succeeded, because error() may only be asked of a failed result.
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), test.expected) << decoded.error().to_string();
}

// Opens all groups first and then closes them, using one field number throughout. The result is
// well formed at any depth, so only a depth limit can make it fail. A depth of 0 gives an empty
// payload.
std::string nested_groups(int depth) {
  std::string payload;
  for (int i = 0; i < depth; ++i) payload += key(9, START_GROUP);
  for (int i = 0; i < depth; ++i) payload += key(9, END_GROUP);
  return payload;
}

using K = DecodeErrorKind;

// An error names the innermost message being read, so a cut varint in field 1 of UpdateTrack is
// reported there and not as Request field 3. Groups have no name of their own: an unterminated one
// reports the last field read in it, and a mismatched end reports the closing number, 8.
// Wrong-type cases carry complete values, so Truncated cannot be the answer. For UTF-8, 0xC3 needs
// a continuation byte and 0x28 is none, 0xC0 0xAF is an overlong slash, and 0xED 0xA0 0x80 encodes
// the surrogate U+D800.
INSTANTIATE_TEST_SUITE_P(
    Rules, DecodeFails,
    ::testing::Values(
        FailureCase{"FloatSentAsVarint", bytes_field(2, varint_field(2, 3)), {K::UnexpectedWireType, "SetEngine", 2}},
        FailureCase{"AlternativeSentAsVarint", varint_field(1, 1), {K::UnexpectedWireType, "Request", 1}},
        FailureCase{"AlternativeSentAsGroup", key(6, START_GROUP) + key(6, END_GROUP),
                    {K::UnexpectedWireType, "Request", 6}},
        FailureCase{"ActionSentAsFixed32", bytes_field(1, key(1, FIXED32) + std::string(4, '\0')),
                    {K::UnexpectedWireType, "ControlRequest", 1}},
        FailureCase{"TrackNameSentAsVarint", bytes_field(3, varint_field(4, 1)), {K::UnexpectedWireType, "UpdateTrack", 4}},
        FailureCase{"ParameterIdSentAsFixed64", bytes_field(4, key(1, FIXED64) + std::string(8, '\0')),
                    {K::UnexpectedWireType, "UpdateTrackSettings", 1}},
        FailureCase{"DirectorySentAsFixed32", bytes_field(6, key(1, FIXED32) + std::string(4, 'a')),
                    {K::UnexpectedWireType, "AddAlbum", 1}},
        FailureCase{"TruncatedFloat", bytes_field(2, key(2, FIXED32) + "ab"), {K::Truncated, "SetEngine", 2}},
        FailureCase{"LengthBeyondThePayload", key(6, LEN) + varint(10) + "abc", {K::Truncated, "Request", 6}},
        FailureCase{"TruncatedVarint", bytes_field(3, bytes({0x08, 0xFF, 0xFF})), {K::Truncated, "UpdateTrack", 1}},
        FailureCase{"TruncatedTag", bytes({0x80}), {K::Truncated, "Request", 0}},
        FailureCase{"TruncatedUnknownFixed64", key(12, FIXED64) + "1234", {K::Truncated, "Request", 12}},
        FailureCase{"VarintOfElevenBytes", bytes_field(3, key(1, VARINT) + std::string(10, '\xFF') + bytes({0x01})),
                    {K::VarintTooLong, "UpdateTrack", 1}},
        FailureCase{"OverlongUnknownVarintAmongMore",
                    key(15, VARINT) + std::string(11, '\x80') + bytes({0x00}) + control(1),
                    {K::VarintTooLong, "Request", 15}},
        FailureCase{"BrokenUtf8", bytes_field(5, bytes_field(1, bytes({'a', 0xC3, 0x28}))),
                    {K::InvalidUtf8, "TrackMeterRequest", 1}},
        FailureCase{"OverlongUtf8Slash", bytes_field(6, bytes_field(1, bytes({0xC0, 0xAF}))), {K::InvalidUtf8, "AddAlbum", 1}},
        FailureCase{"Utf8Surrogate", bytes_field(4, bytes_field(4, bytes({0xED, 0xA0, 0x80}))),
                    {K::InvalidUtf8, "UpdateTrackSettings", 4}},
        FailureCase{"WireTypeSix", key(20, 6), {K::InvalidWireType, "Request", 20}},
        FailureCase{"WireTypeSevenInsideAMessage", bytes_field(2, key(4, 7)), {K::InvalidWireType, "SetEngine", 4}},
        FailureCase{"FieldNumberZero", bytes({0x00, 0x01}), {K::InvalidTag, "Request", 0}},
        FailureCase{"TagBeyond32Bits", varint(1ull << 35), {K::InvalidTag, "Request", 0}},
        FailureCase{"EndGroupWithoutStart", key(9, END_GROUP), {K::InvalidWireType, "Request", 9}},
        FailureCase{"GroupClosedByAnotherNumber", key(9, START_GROUP) + key(8, END_GROUP), {K::InvalidWireType, "Request", 8}},
        FailureCase{"UnterminatedGroup", key(9, START_GROUP) + varint_field(1, 1), {K::Truncated, "Request", 1}},
        FailureCase{"GroupsNestedTooDeep", nested_groups(100), {K::TooDeep, "Request", 9}},
        FailureCase{"ErrorAfterAGoodAlternative", control(1) + bytes_field(2, varint_field(3, 0)),
                    {K::UnexpectedWireType, "SetEngine", 3}}),
    case_name<FailureCase>);

// Together with the failing case of 100 levels, this places the limit at 64 or more and below 100.
// The control message behind the groups shows that decoding resumes at the right byte after the
// skip.
TEST(DecodeRequest, GroupsWithinTheDepthLimitAreSkipped) {
  auto decoded = decode_request(nested_groups(64) + control(1));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(std::get<ControlRequest>(decoded->message).action, ControlAction::PAUSE);
}

// Field number 0 means that no field is known, so the text then gives the message name alone.
TEST(DecodeError, TextNamesTheRuleAndWhereItBroke) {
  EXPECT_EQ((DecodeError{K::UnexpectedWireType, "SetEngine", 2}).to_string(), "unexpected wire type (SetEngine field 2)");
  EXPECT_EQ((DecodeError{K::Truncated, "Request", 0}).to_string(), "truncated field (Request)");
  EXPECT_EQ((DecodeError{K::InvalidUtf8, "AddAlbum", 1}).to_string(), "string is not valid UTF-8 (AddAlbum field 1)");
}

// --- Frames over a socket pair ------------------------------------------------------------------

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// Equality compares all members, so those that don't apply to a result must keep their defaults. A
// stray length on a failed read would make the comparison fail.
struct Outcome {
  bool ok = false;
  std::size_t length = 0;   // N + 4 when ok
  std::string payload;      // when ok
  IpcErrorKind kind{};      // otherwise
  std::string text;
  bool operator==(const Outcome&) const = default;
};

// The length includes the four header bytes, so good("one") expects 7.
Outcome good(std::string payload) { return Outcome{true, payload.size() + 4, payload, {}, {}}; }
Outcome bad(IpcErrorKind kind, std::string text) { return Outcome{false, 0, {}, kind, std::move(text)}; }

// Writes `pieces` one by one with a pause between them (so the reader sees them split), closes
// the writing side, and reads frames until the connection is lost.
std::vector<Outcome> read_frames(const std::vector<std::string>& pieces) {
  // One context, run by one thread, drives both coroutines, so they can share these locals by
  // reference without locking. The context is declared first and so outlives the sockets that use
  // it.
  asio::io_context context(1);
  Socket reading(context), writing(context);
  asio::local::connect_pair(reading, writing);
  std::vector<Outcome> outcomes;

  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(context);
    for (const std::string& piece : pieces) {
      // Completes only when the whole piece has been accepted. A large piece can fill the socket
      // buffer, and then the write suspends while the reader drains it, which is why both ends
      // must run concurrently.
      co_await asio::async_write(writing, asio::buffer(piece), asio::use_awaitable);
      // Gives the reader a turn to take in this piece before the next one is written; back-to-back
      // writes could be merged into one read.
      pause.expires_after(std::chrono::milliseconds(2));
      co_await pause.async_wait(asio::use_awaitable);
    }
    // Gives the reader its end of stream. Without it the read loop would wait forever and run()
    // would not return.
    writing.close();
  }, asio::detached);

  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    IpcReader reader(reading);
    for (;;) {
      auto length = co_await reader.read_message();
      if (!length) {
        // Recorded before the check below, so the lost connection itself is the last outcome in
        // the list.
        outcomes.push_back(bad(length.error().kind, length.error().text));
        // Only a lost connection ends the loop. After a refused frame the reader is used again,
        // which shows whether it is still in step.
        if (length.error().connection_lost()) co_return;
        continue;
      }
      // Both figures count the header, while message_length() leaves it out: for "abc" they are 7,
      // 7 and 3.
      EXPECT_EQ(reader.bytes_read(), *length);
      EXPECT_EQ(reader.message_length() + 4, *length);
      // The payload is copied into the outcome, which outlives the reader local to this coroutine.
      outcomes.push_back(Outcome{true, *length, std::string(reader.payload()), {}, {}});
    }
  }, asio::detached);

  // Neither coroutine has started before this call. It returns once both have finished, so the
  // captured locals are still alive for as long as they are used.
  context.run();
  return outcomes;
}

// The pieces are separate writes and need not match frame borders. The expected list ends with
// END, because the helper reads until the connection is lost.
struct FrameCase {
  std::string name;
  std::vector<std::string> pieces;
  std::vector<Outcome> expected;
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }
class ReadMessage : public ::testing::TestWithParam<FrameCase> {};

// Comparing whole vectors also checks the number of outcomes, so a lost, repeated or invented
// frame fails the test.
TEST_P(ReadMessage, ReadsFramesInStep) {
  EXPECT_EQ(read_frames(GetParam().pieces), GetParam().expected);
}

// A stream cut inside a header or payload is expected to give this same outcome as one closed
// between frames.
const Outcome END = bad(IpcErrorKind::EndOfStream, "End of file");
// This error does not count as a lost connection, so reading goes on after it. The text is
// compared exactly.
const Outcome TOO_BIG = bad(IpcErrorKind::InvalidData, "too big, 1kb limit");

// Builds strings from a count and a char, so the zero bytes of a header survive as pieces of
// length one.
std::vector<std::string> one_byte_each(const std::string& data) {
  std::vector<std::string> pieces;
  for (char c : data) pieces.emplace_back(1, c);
  return pieces;
}

// The largest payload accepted; one of 1025 bytes is refused.
const std::string payload_1024(1024, 'k');

// Twenty full frames in one write: more than one read's worth, so frames straddle reads.
FrameCase many_large_frames() {
  // Starts with one empty piece, because the loop appends to pieces[0].
  FrameCase test{"FramesStraddlingReads", {""}, {}};
  for (int i = 0; i < 20; ++i) {
    // Each frame has its own letter, from a to t, so bytes that slip from one frame into its
    // neighbour change the payload visibly.
    std::string payload(1024, static_cast<char>('a' + i));
    // A frame takes 1028 bytes, so the single piece grows to 20560.
    test.pieces[0] += frame(payload);
    test.expected.push_back(good(payload));
  }
  test.expected.push_back(END);
  return test;
}

// The header is a four-byte big-endian length, so 0, 0 and then 0, 3 announces three bytes. Filler
// bytes are chosen to betray a bad skip: four leftover 0x00 bytes would read as an empty frame,
// and four 0x01 bytes as a length of 16843009 and a second refusal. In the 3000-byte case the
// payload comes in two later pieces, so discarding has to carry on across reads.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReadMessage,
    ::testing::Values(
        FrameCase{"NothingSent", {}, {END}},
        FrameCase{"CoalescedFrames", {frame("one") + frame("two") + frame("")}, {good("one"), good("two"), good(""), END}},
        FrameCase{"SplitByteByByte", one_byte_each(frame("split") + frame("x")), {good("split"), good("x"), END}},
        FrameCase{"SplitInsideTheHeader", {bytes({0, 0}), bytes({0, 3}) + "ab", "c" + frame("d")}, {good("abc"), good("d"), END}},
        FrameCase{"EmptyPayload", {header(0)}, {good(""), END}},
        FrameCase{"LargestPayload", {header(1024), payload_1024}, {good(payload_1024), END}},
        // Refused, and its payload discarded: the frame after it is read in step.
        FrameCase{"OneTooManyThenAGoodFrame", {header(1025) + std::string(1025, '\x00'), frame("after")},
                  {TOO_BIG, good("after"), END}},
        FrameCase{"RefusedPayloadArrivingLater", {header(3000), std::string(1500, 'a'), std::string(1500, 'b') + frame("ok")},
                  {TOO_BIG, good("ok"), END}},
        many_large_frames(),
        FrameCase{"RefusedPayloadLongerThanAFewReads", {header(50000) + std::string(50000, '\x01') + frame("ok")},
                  {TOO_BIG, good("ok"), END}},
        // Up to 64 KiB a refused frame is skipped whole; past that the header is taken for a
        // corrupt one and the bytes after it are read as the next frame, so nothing is lost.
        FrameCase{"RefusedPayloadOfExactly64KiBIsSkipped", {header(65536) + std::string(65536, '\x01') + frame("ok")},
                  {TOO_BIG, good("ok"), END}},
        FrameCase{"CorruptHeaderTopBitSet", {bytes({0x80, 0, 0, 0}) + frame("seen")}, {TOO_BIG, good("seen"), END}},
        FrameCase{"CorruptHeaderAllOnes", {bytes({0xFF, 0xFF, 0xFF, 0xFF}) + frame("seen") + frame("too")},
                  {TOO_BIG, good("seen"), good("too"), END}},
        FrameCase{"CorruptHeaderOneMebibyte", {bytes({0, 0x10, 0, 0}), frame("seen")}, {TOO_BIG, good("seen"), END}},
        FrameCase{"OneByteOver64KiBSkipsNothing", {header(65537) + frame("seen")}, {TOO_BIG, good("seen"), END}},
        FrameCase{"StreamEndsInsideTheHeader", {bytes({0, 0, 1})}, {END}},
        FrameCase{"StreamEndsInsideThePayload", {header(10) + "short"}, {END}}),
    case_name<FrameCase>);

// Reading a frame and checking its text are separate steps: both frames are read successfully, and
// only payload_text() rejects the second, since 0xFF cannot occur in UTF-8.
TEST(IpcReaderText, PayloadMustBeUtf8) {
  asio::io_context context(1);
  Socket reading(context), writing(context);
  asio::local::connect_pair(reading, writing);
  // A blocking write made before anything reads. It works because the two frames are only 17 bytes
  // together and fit in the socket buffer.
  asio::write(writing, asio::buffer(frame("pad.wav") + frame(bytes({'p', 0xFF}))));
  std::vector<std::string> texts;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    IpcReader reader(reading);
    // Exactly one read per frame sent. The writing end stays open here, so a third read would wait
    // forever.
    for (int i = 0; i < 2; ++i) {
      auto length = co_await reader.read_message();
      EXPECT_TRUE(length.has_value());
      auto text = reader.payload_text();
      texts.push_back(text ? std::string(*text) : "error: " + text.error().text);
    }
  }, asio::detached);
  context.run();
  EXPECT_EQ(texts, (std::vector<std::string>{"pad.wav", "error: could not parse utf8"}));
}

}  // namespace

namespace {

// Doubling from 10 gives 640 at the seventh call; the next step would be 1280 and is held at 1000.
TEST(AcceptBackoff, DoublesFrom10MsUpTo1SAndStartsOverAfterASuccess) {
  sorvane_cli::AcceptBackoff backoff;
  std::vector<long> delays;
  for (int i = 0; i < 10; ++i) delays.push_back(static_cast<long>(backoff.next_delay().count()));
  EXPECT_EQ(delays, (std::vector<long>{10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}));
  // Calls made after the delay has reached its cap are still counted.
  EXPECT_EQ(backoff.failures(), 10u);
  backoff.reset();
  EXPECT_EQ(backoff.failures(), 0u);
  // Asked after the count was checked, because next_delay() itself counts as another failure.
  EXPECT_EQ(backoff.next_delay().count(), 10);
}

}  // namespace
