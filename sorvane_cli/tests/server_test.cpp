/*
 * Tests the REST server's handling of requests as plain function calls, with no socket opened.
 * Tables first pin the checks on target, content type, origin and host, and how several refusal
 * reasons become one reply. Then route is tested alone, turning a request into a decoded Route or
 * a Reply, and handle is fed routes built by hand, so a failure points to one of the two steps. A
 * RecordingSink takes the engine's place and its lines are compared in order. The last test runs
 * the steps together, from request bytes to reply bytes.
 */
#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording_sink.hpp"
#include "sorvane_cli/http_exchange.hpp"
#include "sorvane_cli/server_routes.hpp"

namespace sorvane_cli::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// first_path_segment gives the text between the first slash and the next slash, query or fragment,
// with percent escapes decoded. It reports no errors: a target without a usable path gives an
// empty segment.
TEST(ServerPath, FirstSegmentOfTheTarget) {
  struct Case {
    std::string_view target;
    std::string segment;
  };
  // The escape %61 is the letter a, so /p%61use is pause, while a broken or cut-off escape stays
  // as written. In //pause the first segment is the empty one between the slashes. A full URL
  // loses its scheme and host first, with the scheme in either case, and without a path it gives
  // nothing even if a query follows.
  const std::vector<Case> cases = {
      {"/pause", "pause"},
      {"/pause/anything/else", "pause"},
      {"/pause?now=1", "pause"},
      {"/pause#part", "pause"},
      {"/trackMeter/", "trackMeter"},
      {"/", ""},
      {"", ""},
      {"*", ""},
      {"//pause", ""},
      {"/p%61use", "pause"},
      {"/p%zzuse", "p%zzuse"},
      {"/pause%2", "pause%2"},
      {"http://127.0.0.1:9744/resume/x", "resume"},
      {"HTTP://localhost:9744/play", "play"},
      {"http://127.0.0.1:9744?pause", ""},
      {"localhost:9744", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_path_segment(c.target), c.segment) << c.target;
  }
}

TEST(ServerContentType, OnlyJsonWhateverItsParameters) {
  struct Case {
    std::string_view value;
    bool json;
  };
  // What follows the semicolon is dropped, blanks around the type are trimmed and case is ignored;
  // the rest must then equal the JSON type as a whole. That is why a longer type that merely
  // begins with it is refused.
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"  application/json  ;x=y", true},
      {"text/plain", false},
      {"application/json+ld", false},
      {"application/jsonx", false},
      {"application", false},
      {"", false},
      {";application/json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
  }
}

// Both headers are optional and are judged separately: one that is missing passes, one that is
// present must match a name of the server's own address. Clients other than browsers often send no
// Origin, so its absence cannot be a reason to refuse.
TEST(ServerOrigin, ForeignOriginsAndHostsAreRefused) {
  struct Case {
    std::optional<std::string_view> origin;
    std::optional<std::string_view> host;
    bool allowed;
  };
  // An empty value is a value and is refused, unlike a missing one. "null" is what a browser sends
  // for a page without an origin of its own, such as a sandboxed frame. The scheme and the port
  // belong to the match, so https or a host without its port does not pass.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, "127.0.0.1:9744", true},
      {std::nullopt, "localhost:9744", true},
      {std::nullopt, "LocalHost:9744", true},
      {"http://127.0.0.1:9744", "127.0.0.1:9744", true},
      {"http://localhost:9744", "localhost:9744", true},
      {"http://evil.example", "127.0.0.1:9744", false},
      {"null", "127.0.0.1:9744", false},
      {"https://127.0.0.1:9744", "127.0.0.1:9744", false},
      {"http://127.0.0.1:9745", std::nullopt, false},
      {std::nullopt, "evil.example:9744", false},
      {std::nullopt, "127.0.0.1", false},
      {std::nullopt, "", false},
      {"", std::nullopt, false},
  };
  const OwnAddress default_port = own_address(9744);
  for (const auto& c : cases) {
    // Both values are printed on failure, since the table's rows have no names.
    EXPECT_EQ(allowed_origin_and_host(c.origin, c.host, default_port), c.allowed)
        << c.origin.value_or("<none>") << " " << c.host.value_or("<none>");
  }
  EXPECT_EQ(forbidden_reply(), (Reply{403, ContentKind::Text, "Forbidden"}));
  EXPECT_EQ(too_large_reply().status, 413u);
}

// The same check with a port other than the default, to show that the allowed names come from the
// address passed in. The default port 9744 is then as foreign as another server's.
TEST(ServerOrigin, TheAllowedNamesFollowTheBoundPort) {
  const OwnAddress other = own_address(40123);
  EXPECT_EQ(other.hosts, (std::array<std::string, 2>{"127.0.0.1:40123", "localhost:40123"}));
  EXPECT_EQ(other.origins, (std::array<std::string, 2>{"http://127.0.0.1:40123", "http://localhost:40123"}));
  struct Case {
    std::optional<std::string_view> origin;
    std::optional<std::string_view> host;
    bool allowed;
  };
  // 4012 is the bound port cut short and 401234 is the port with a digit added; both are refused,
  // so the comparison covers the whole text and not a common beginning.
  const std::vector<Case> cases = {
      {"http://localhost:40123", "127.0.0.1:40123", true},
      {std::nullopt, "LOCALHOST:40123", true},
      {"http://127.0.0.1:9744", "127.0.0.1:40123", false},
      {std::nullopt, "127.0.0.1:9744", false},
      {std::nullopt, "127.0.0.1:4012", false},
      {std::nullopt, "127.0.0.1:401234", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed_origin_and_host(c.origin, c.host, other), c.allowed)
        << c.origin.value_or("<none>") << " " << c.host.value_or("<none>");
  }
}

// These helpers build the reasons for the table below. The kinds without a detail have a fixed
// text, or no text at all for not found, so it stays empty.
Reason not_found() { return Reason{ReasonKind::NotFound, {}}; }
Reason method() { return Reason{ReasonKind::MethodNotAllowed, {}}; }
Reason media() { return Reason{ReasonKind::UnsupportedMediaType, {}}; }
// For the two body errors the detail matters: the reply puts it after a fixed prefix that says
// whether reading or decoding failed.
Reason read_error(std::string detail) { return Reason{ReasonKind::BodyReadError, std::move(detail)}; }
Reason decode_error(std::string detail) {
  return Reason{ReasonKind::BodyDeserializeError, std::move(detail)};
}

// One request can collect a reason from several routes, and refusal picks the one the client sees.
// Not found counts for least, then method not allowed; an error about the body or its type beats
// both, because it shows that a route was otherwise meant.
TEST(ServerRefusal, ChoosesOneReasonByTheRules) {
  struct Case {
    std::string name;
    std::vector<Reason> reasons;
    Reply reply;
  };
  const std::string method_text = "HTTP method not allowed";
  const std::string media_text = "The request's content-type is not supported";
  // The choice does not simply follow the status number: 400 beats 405, but 415 beats 400. Between
  // equal statuses the earlier reason is kept, so a decode error "first" followed by a read error
  // "second" answers with "first". An empty list is answered like one full of not-found reasons,
  // with a 404 that has no body.
  const std::vector<Case> cases = {
      {"no reasons", {}, {404, ContentKind::None, ""}},
      {"all not found", std::vector<Reason>(8, not_found()), {404, ContentKind::None, ""}},
      {"method beats not found",
       {method(), not_found(), not_found(), not_found()},
       {405, ContentKind::Text, method_text}},
      {"a body error beats method",
       {method(), not_found(), decode_error("bad at line 1 column 2"), not_found()},
       {400, ContentKind::Text, "Request body deserialize error: bad at line 1 column 2"}},
      {"a read error beats method",
       {method(), read_error("partial message")},
       {400, ContentKind::Text, "Request body read error: partial message"}},
      {"media type is the higher status",
       {decode_error("first"), media(), read_error("x")},
       {415, ContentKind::Text, media_text}},
      {"media type beats method though lower than nothing else",
       {method(), not_found(), media()},
       {415, ContentKind::Text, media_text}},
      {"earlier route wins a tie",
       {not_found(), decode_error("first"), read_error("second")},
       {400, ContentKind::Text, "Request body deserialize error: first"}},
      {"later method reason never wins",
       {decode_error("only"), method()},
       {400, ContentKind::Text, "Request body deserialize error: only"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.reasons), c.reply) << c.name;
  }
}

RestRequest request(std::string_view method_name, std::string_view target,
                    std::optional<std::string_view> content_type = std::nullopt,
                    std::string_view body = {}) {
  // Builds a request whose body was read successfully. Tests of a failed read replace the body
  // with an error afterwards. A content type left out means the header was absent, which differs
  // from an empty one.
  return RestRequest{method_name, target, content_type, body};
}

// The index of the accepted route, or -1 for a refusal.
int accepted_index(const std::variant<Route, Reply>& routed) {
  // The number is the position of the type in the Route variant, so reordering that variant
  // changes the numbers expected in the tests below.
  if (const auto* accepted = std::get_if<Route>(&routed)) return static_cast<int>(accepted->index());
  return -1;
}

// Covers the choice of route together with the refusals that come out of it, since the status
// depends on what the other routes objected to as well.
TEST(ServerRoute, RoutesByMethodPathAndContentType) {
  constexpr std::string_view play = R"({"albumDirectory":"/albums/7"})";
  constexpr std::string_view velocity = R"({"update":"Vel","value":2.5})";
  constexpr std::string_view track = R"({"trackName":"a.wav","parameterId":-1,"value":[1,2]})";
  constexpr std::string_view meter = R"({"trackName":"a.wav"})";
  struct Case {
    std::string name;
    RestRequest request;
    int route;           // index in Route, -1 for a refusal
    unsigned status = 0;  // for refusals
  };
  // A GET to an unknown path is answered 405 but a POST 404: /play accepts POST and its objection
  // to the method counts even when the path is another one. Pause and resume take any of the
  // methods tried here and ignore the body. A missing content type is accepted as JSON, a wrong
  // one gives 415 even where the method is wrong too.
  const std::vector<Case> cases = {
      {"post play", request("POST", "/play", "application/json", play), 0},
      {"play without content type", request("POST", "/play", std::nullopt, play), 0},
      {"play with a charset", request("POST", "/play", "application/json; charset=utf-8", play), 0},
      {"get play", request("GET", "/play", std::nullopt, play), -1, 405},
      {"play as text", request("POST", "/play", "text/plain", play), -1, 415},
      {"add album by get", request("GET", "/addAlbum", std::nullopt, play), 1},
      {"get pause", request("GET", "/pause"), 2},
      {"pause with anything after", request("POST", "/pause/anything"), 2},
      {"pause ignores its body", request("PUT", "/pause", "text/plain", "not json"), 2},
      {"resume", request("DELETE", "/resume"), 3},
      {"engine update", request("POST", "/engineUpdate", std::nullopt, velocity), 4},
      {"engine update array form", request("POST", "/engineUpdate", std::nullopt, R"(["L",1.5,null])"), 4},
      {"track update", request("POST", "/trackUpdate", std::nullopt, track), 5},
      {"track setting update", request("PATCH", "/trackSettingUpdate", "application/json", track), 6},
      {"track meter", request("GET", "/trackMeter", std::nullopt, meter), 7},
      {"get unknown path", request("GET", "/nothing"), -1, 405},
      {"post unknown path", request("POST", "/nothing"), -1, 404},
      {"get wrong case", request("GET", "/Pause"), -1, 405},
      {"post wrong case", request("POST", "/Pause"), -1, 404},
      {"get root", request("GET", "/"), -1, 405},
      {"empty meter body", request("GET", "/trackMeter"), -1, 400},
      {"one value", request("POST", "/trackUpdate", std::nullopt,
                            R"({"trackName":"a","parameterId":1,"value":[1]})"), -1, 400},
      {"three values", request("POST", "/trackSettingUpdate", std::nullopt,
                               R"({"trackName":"a","parameterId":1,"value":[1,2,3]})"), -1, 400},
      {"media type beats method", request("GET", "/engineUpdate", "text/plain", velocity), -1, 415},
  };
  for (const auto& c : cases) {
    const auto routed = route(c.request);
    EXPECT_EQ(accepted_index(routed), c.route) << c.name;
    // The reply can be read only if the request was really refused; std::get would throw
    // otherwise. A mismatch between the two has been reported by the line above.
    if (c.route < 0 && accepted_index(routed) < 0) {
      EXPECT_EQ(std::get<Reply>(routed).status, c.status) << c.name;
    }
  }
}

TEST(ServerRoute, RefusalTextsNameTheCause) {
  const auto empty = route(request("GET", "/trackMeter"));
  ASSERT_EQ(accepted_index(empty), -1);
  EXPECT_THAT(std::get<Reply>(empty).body, StartsWith("Request body deserialize error: "));
  // The prefix must be followed by some cause. Its wording is left to the tests of the decoders.
  EXPECT_GT(std::get<Reply>(empty).body.size(), std::string_view("Request body deserialize error: ").size());

  RestRequest broken = request("POST", "/engineUpdate");
  // The body holds either the bytes or the error from reading them, so this is a connection that
  // broke off in the middle of the message. The error text must reach the reply unchanged, under
  // the prefix for reading and not the one for decoding.
  broken.body = std::unexpected(std::string("partial message"));
  const auto unread = route(broken);
  ASSERT_EQ(accepted_index(unread), -1);
  EXPECT_EQ(std::get<Reply>(unread), (Reply{400, ContentKind::Text, "Request body read error: partial message"}));

  // An unread body does not matter to a route that takes none.
  RestRequest pause = request("POST", "/pause");
  pause.body = std::unexpected(std::string("partial message"));
  // Index 2 is the pause route: it is accepted although the body could not be read.
  EXPECT_EQ(accepted_index(route(pause)), 2);

  const auto refused = route(request("POST", "/nothing"));
  EXPECT_EQ(std::get<Reply>(refused), (Reply{404, ContentKind::None, ""}));
}

TEST(ServerRoute, AcceptedRoutesCarryTheirDecodedBodies) {
  const auto play = route(request("POST", "/play", std::nullopt, R"({"albumDirectory":"/a b/7"})"));
  ASSERT_EQ(accepted_index(play), 0);
  // Two variants are opened here: the outer one says accepted or refused, the inner one which
  // route. The ASSERT before has checked both, so neither get can throw.
  EXPECT_EQ(std::get<PlayRoute>(std::get<Route>(play)).request.album_directory, "/a b/7");

  const auto location = route(request("GET", "/engineUpdate", std::nullopt, R"(["Loc",-118.5,34.25])"));
  ASSERT_EQ(accepted_index(location), 4);
  // This refers into the variant held by location, which therefore has to stay a named variable
  // for as long as update is used.
  const auto& update = std::get<EngineUpdateRoute>(std::get<Route>(location)).update;
  EXPECT_EQ(update.update, "Loc");
  EXPECT_FLOAT_EQ(update.value, -118.5f);
  ASSERT_TRUE(update.value2.has_value());
  EXPECT_FLOAT_EQ(*update.value2, 34.25f);
}

// Records every engine call as a line of text.
rest::EngineUpdate engine_update(std::string word, float value, std::optional<float> value2 = {}) {
  // Without a third argument the second value stays empty, as in a body that does not give it.
  return rest::EngineUpdate{std::move(word), value, value2};
}

// handle has three effects, and each case checks them all: lines written to the output stream,
// commands sent to the engine, and the reply.
TEST(ServerHandle, EveryRouteWritesCallsAndReplies) {
  struct Case {
    std::string name;
    Route route;
    std::optional<std::string> add_album_error;
    std::string stdout_text;
    std::vector<std::string> calls;
    std::string reply;
  };
  // The id -1 is passed on as an unsigned word with the same bits, so the calls show 4294967295.
  const rest::TrackUpdate track{"drums.wav", -1, {0.5f, 2.0f}};
  // A failed load stops play before its resume, so one call is left of two, though the directory
  // has still been printed. A location without a latitude and an unknown word reach the engine
  // with no call at all. The short and long forms of a sensor word must give the same command.
  const std::vector<Case> cases = {
      {"play", PlayRoute{{"/albums/7"}}, {}, "/albums/7\n", {"add_album /albums/7", "resume"}, "Playing /albums/7"},
      {"play fails", PlayRoute{{"/nope"}}, "Directory is not an album", "/nope\n", {"add_album /nope"},
       "Could not play album: Directory is not an album"},
      {"add album", AddAlbumRoute{{"/albums/7"}}, {}, "Adding /albums/7\n", {"add_album /albums/7"},
       "Added /albums/7 successfully"},
      {"add album fails", AddAlbumRoute{{"/x"}}, "bad json", "Adding /x\n", {"add_album /x"},
       "Could not add album: bad json"},
      {"pause", PauseRoute{}, {}, "Pausing\nPause Called\n", {"pause"}, "Paused Successfully"},
      {"resume", ResumeRoute{}, {}, "Resuming\nResume Called\n", {"resume"}, "Resumed Successfully"},
      {"A", EngineUpdateRoute{engine_update("A", 1.5f)}, {}, "", {"accel 1.5"}, "Engine Updated Successfully"},
      {"Accel", EngineUpdateRoute{engine_update("Accel", 2.0f)}, {}, "", {"accel 2"}, "Engine Updated Successfully"},
      {"Acceleration", EngineUpdateRoute{engine_update("Acceleration", 3.0f)}, {}, "", {"accel 3"},
       "Engine Updated Successfully"},
      {"V", EngineUpdateRoute{engine_update("V", 2.5f)}, {}, "", {"velocity 2.5"}, "Engine Updated Successfully"},
      {"Vel", EngineUpdateRoute{engine_update("Vel", 4.0f)}, {}, "", {"velocity 4"}, "Engine Updated Successfully"},
      {"Velocity", EngineUpdateRoute{engine_update("Velocity", 5.0f)}, {}, "", {"velocity 5"},
       "Engine Updated Successfully"},
      {"L", EngineUpdateRoute{engine_update("L", -118.25f, 34.5f)}, {}, "", {"location -118.25 34.5"},
       "Engine Updated Successfully"},
      {"Loc", EngineUpdateRoute{engine_update("Loc", 1.0f, 2.0f)}, {}, "", {"location 1 2"},
       "Engine Updated Successfully"},
      {"Location without latitude", EngineUpdateRoute{engine_update("Location", 1.0f)}, {}, "", {},
       "Could not update location: latitude not provided"},
      {"lower-case accel", EngineUpdateRoute{engine_update("accel", 1.0f)}, {}, "", {},
       "Could not update engine type accel"},
      {"empty word", EngineUpdateRoute{engine_update("", 1.0f)}, {}, "", {}, "Could not update engine type "},
      {"track update", TrackUpdateRoute{track}, {}, "", {"plug_in drums.wav 4294967295 0.5 2"},
       "drums.wav updated Successfully"},
      {"track setting update", TrackSettingUpdateRoute{track}, {}, "", {"settings drums.wav 4294967295 0.5 2"},
       "drums.wav updated Successfully"},
  };
  for (const auto& c : cases) {
    // A new sink for each case, since its list of calls only grows.
    testing_support::RecordingSink engine;
    // When set, the sink refuses the load with this text, and handle must carry it into the reply
    // after its own words.
    engine.add_album_error = c.add_album_error;
    std::ostringstream out;
    const Reply reply = handle(c.route, engine, out);
    // The status is 200 even where the load or the update failed; a client learns of the failure
    // from the text alone.
    EXPECT_EQ(reply, (Reply{200, ContentKind::Text, c.reply})) << c.name;
    EXPECT_EQ(out.str(), c.stdout_text) << c.name;
    EXPECT_EQ(engine.calls, c.calls) << c.name;
  }
}

// Unlike the other routes, the meter route answers in JSON. One of data and error is filled and
// the other is null, both keys being present either way.
TEST(ServerHandle, TrackMeterRepliesWithMeterResponseJson) {
  struct Case {
    std::string name;
    std::string track;
    std::optional<vorla::metering::RMSData> meter;
    std::string json;
  };
  // Negative infinity is the level of a silent track. JSON has no number for it, nor for NaN, so
  // both are written as null while the positions are still given.
  const float silent = -std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"meter", "a.wav", vorla::metering::RMSData{{120, 512}, -12.5f},
       R"({"data":{"level":-12.5,"positions":[120,512]},"error":null})"},
      {"whole level", "a.wav", vorla::metering::RMSData{{}, 1.0f},
       R"({"data":{"level":1.0,"positions":[]},"error":null})"},
      {"silent", "a.wav", vorla::metering::RMSData{{7}, silent},
       R"({"data":{"level":null,"positions":[7]},"error":null})"},
      {"nan", "a.wav", vorla::metering::RMSData{{}, std::nanf("")},
       R"({"data":{"level":null,"positions":[]},"error":null})"},
      {"no meter", "b.wav", std::nullopt, R"({"data":null,"error":"Meter unavailable for track b.wav"})"},
      {"escaped name", "say \"hi\"\\\n", std::nullopt,
       R"({"data":null,"error":"Meter unavailable for track say \"hi\"\\\n"})"},
      {"control character", std::string("a\x01", 2), std::nullopt,
       R"({"data":null,"error":"Meter unavailable for track a\u0001"})"},
  };
  for (const auto& c : cases) {
    testing_support::RecordingSink engine;
    engine.meter = c.meter;
    std::ostringstream out;
    const Reply reply = handle(TrackMeterRoute{{c.track}}, engine, out);
    EXPECT_EQ(reply, (Reply{200, ContentKind::Json, c.json})) << c.name;
    // The meter is read exactly once, under the unescaped name, and nothing else is sent to the
    // engine.
    EXPECT_EQ(engine.calls, std::vector<std::string>{"meter " + c.track}) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
  }
}

TEST(ServerHandle, SensorWordsAreExact) {
  struct Case {
    std::string_view word;
    std::optional<SensorInput> input;
  };
  // Each sensor has three accepted spellings. The match is on the whole word and its case: a
  // trailing blank, a plural or a lower-case form gives no input, and a caller has to treat that
  // as an unknown word.
  const std::vector<Case> cases = {
      {"A", SensorInput::Acceleration}, {"Accel", SensorInput::Acceleration},
      {"Acceleration", SensorInput::Acceleration}, {"V", SensorInput::Velocity},
      {"Vel", SensorInput::Velocity}, {"Velocity", SensorInput::Velocity},
      {"L", SensorInput::Location}, {"Loc", SensorInput::Location},
      {"Location", SensorInput::Location}, {"a", std::nullopt},
      {"vel", std::nullopt}, {"Velocity ", std::nullopt},
      {"Locations", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sensor_input(c.word), c.input) << c.word;
  }
}

}  // namespace
}  // namespace sorvane_cli::server

namespace {

// The argument is a list with one entry per header value received, so an empty list means the
// header was absent and the body is not transfer-encoded.
TEST(ServerTransferEncoding, OnlyChunkedOrIdentityAloneIsAccepted) {
  struct Case {
    std::vector<std::string_view> values;
    bool accepted;
  };
  // Case and surrounding blanks are ignored, but there may be just one coding in total. A second
  // one is refused whether it comes after a comma or as a value of its own, even when it is
  // chunked again.
  const std::vector<Case> cases = {
      {{}, true},
      {{"chunked"}, true},
      {{"Chunked"}, true},
      {{"identity"}, true},
      {{" chunked "}, true},
      {{"gzip, chunked"}, false},
      {{"chunked, gzip"}, false},
      {{"deflate", "chunked"}, false},
      {{"chunked", "chunked"}, false},
      {{"gzip"}, false},
      {{"pigeons"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorvane_cli::server::acceptable_transfer_encoding(c.values), c.accepted)
        << ::testing::PrintToString(c.values);
  }
  EXPECT_EQ(sorvane_cli::server::unsupported_transfer_encoding_reply().status, 400u);
  EXPECT_EQ(sorvane_cli::server::missing_host_reply().status, 400u);
}

}  // namespace

namespace sorvane_cli::server {
namespace {

// The whole exchange on bytes in memory, as a connection gives it: request bytes in, reply bytes out.
TEST(HttpExchange, RequestBytesBecomeReplyBytesWithoutASocket) {
  struct Case {
    std::string name;
    std::string request;
    std::string reply;
    std::vector<std::string> calls;
  };
  // Shared by the replies below; the full text is compared, so the order of the headers counts
  // too.
  const std::string text = "Content-Type: text/plain; charset=utf-8\r\n";
  // The velocity body is 26 bytes of JSON and 3 blanks, hence the length 29; the blanks are part
  // of the body and the decoder accepts them. Bytes that are not HTTP are answered with
  // Connection: close, as no later request could be found after them. The refused origin gets no
  // such header. An unfinished header gives an empty reply, meaning that more bytes are needed.
  const std::vector<Case> cases = {
      {"pause", "POST /pause HTTP/1.1\r\nHost: 127.0.0.1:9744\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + text + "Content-Length: 19\r\n\r\nPaused Successfully", {"pause"}},
      {"a velocity with its body",
       "POST /engineUpdate HTTP/1.1\r\nHost: localhost:9744\r\nContent-Type: application/json\r\n"
       "Content-Length: 29\r\nConnection: close\r\n\r\n{\"update\":\"V\",\"value\":2.5}   ",
       "HTTP/1.1 200 OK\r\n" + text + "Connection: close\r\nContent-Length: 27\r\n\r\nEngine Updated Successfully",
       {"velocity 2.5"}},
      {"not HTTP", "\x01\x02 nonsense\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + text + "Connection: close\r\nContent-Length: 11\r\n\r\nBad Request", {}},
      {"another site", "POST /pause HTTP/1.1\r\nHost: 127.0.0.1:9744\r\nOrigin: http://example.com\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n" + text + "Content-Length: 9\r\n\r\nForbidden", {}},
      {"the header not yet complete", "POST /pause HTTP/1.1\r\nHost: 127.0.0.1:97", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RecordingSink engine;
    std::ostringstream out;
    // The default address is used, so the Host lines in the table must name port 9744 to get past
    // the host check.
    EXPECT_EQ(http_exchange::respond(c.request, default_address(), engine, out), c.reply);
    // For the last three cases the list must be empty: a request that is malformed, refused or
    // incomplete must not reach the engine.
    EXPECT_EQ(engine.calls, c.calls);
  }
}

}  // namespace
}  // namespace sorvane_cli::server
