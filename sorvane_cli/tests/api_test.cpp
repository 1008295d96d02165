// The JSON API's routes without a socket: each operation's status code and reply against a
// recording sink, and every reply of the table checked against docs/openapi.yaml by a real
// validator (python3-jsonschema).
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording_sink.hpp"
#include "sorvane_cli/api/api.hpp"
#include "sorvane_cli/http_exchange.hpp"
#include "support/json_writer.hpp"
#include "testing/album.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"

namespace {

using ::testing::HasSubstr;
using testing_support::RecordingSink;
using testing_support::TempDir;
namespace api = sorvane_cli::api;

// Answers the API's read side from fixed text. Only album_loaded and has_track look at `loaded`;
// the two JSON methods return the same text either way, so the 409 expected from /api/album before
// any load cannot come out of album_json.
class FakeReads final : public api::Reads {
 public:
  bool loaded = true;
  std::set<std::string, std::less<>> tracks{"drums.wav", "bass.wav"};
  bool album_loaded() override { return loaded; }
  // With nothing loaded, drums.wav is unknown too. track_update_before_any still expects 409 and
  // not 404, so the API must ask for the album before it asks for the track.
  bool has_track(std::string_view name) override { return loaded && tracks.contains(name); }
  std::string status_json() override {
    return R"({"playing":true,"album":"a","velocity":0,"acceleration":0,"location":null,"locationId":null,)"
           R"("sampleRate":48000,"albumLoads":1})";
  }
  std::string album_json() override {
    return R"({"name":"a","sampleRate":48000,"locations":[],"tracks":[]})";
  }
};

// One request and what must come of it. Rows are filled by position, so a field put in the middle
// shifts the values after it; a row may stop early and take the defaults for the rest.
struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::string body{};
  bool album_loaded = true;
  unsigned status = 200;
  std::string reply_has{};              // a part of the reply body
  // Compared for equality, not containment: a row that leaves it empty also demands that the
  // request sent nothing to the engine.
  std::vector<std::string> calls = {};  // what reached the engine
  std::string content_type = "application/json";
};

const std::vector<Case>& cases() {
  // Several rows pair up around a rule. An acceleration of 100 is accepted and 100.5 refused, so
  // the limit itself is allowed; "V" names an update and "v" does not, so the names are
  // case-sensitive. A body of the wrong content type gives 415, one without its field 400, and a
  // readable value that is out of range 422.
  static const std::vector<Case> table = {
      {"status", "GET", "/api/status", "", true, 200, R"("playing":true)"},
      {"album", "GET", "/api/album", "", true, 200, R"("name":"a")"},
      {"album_before_any", "GET", "/api/album", "", false, 409, R"({"error":"no album is loaded"})"},
      {"album_by_post", "POST", "/api/album", "", true, 405, "takes GET only"},
      {"unknown_route", "GET", "/api/nothing", "", true, 404, "no route /api/nothing"},
      {"play", "POST", "/api/play", R"({"albumDirectory":"/x"})", true, 200, R"("playing":true)",
       {"add_album /x", "resume"}},
      {"play_by_get", "GET", "/api/play", "", true, 405, "takes POST only"},
      {"play_as_text", "POST", "/api/play", R"({"albumDirectory":"/x"})", true, 415, "application/json", {},
       "text/plain"},
      {"play_broken_body", "POST", "/api/play", R"({"album":"/x"})", true, 400, "albumDirectory"},
      {"add_album", "POST", "/api/addAlbum", R"({"albumDirectory":"/y"})", true, 200, R"("playing":false)",
       {"add_album /y"}},
      {"pause", "POST", "/api/pause", "", true, 200, R"({"message":"Paused Successfully","playing":false})", {"pause"}},
      {"pause_before_any", "POST", "/api/pause", "", false, 409, "no album is loaded"},
      {"resume", "POST", "/api/resume", "", true, 200, R"("playing":true)", {"resume"}},
      {"velocity", "POST", "/api/engineUpdate", R"({"update":"V","value":5})", true, 200, "Engine Updated",
       {"velocity 5"}},
      {"velocity_negative", "POST", "/api/engineUpdate", R"({"update":"V","value":-5})", true, 422,
       "velocity -5 m/s is negative"},
      {"velocity_too_high", "POST", "/api/engineUpdate", R"({"update":"Velocity","value":500})", true, 422,
       "is above 100 m/s"},
      {"acceleration_too_high", "POST", "/api/engineUpdate", R"({"update":"A","value":100.5})", true, 422,
       "acceleration 100.5 m/s^2 is above 100"},
      {"acceleration_at_limit", "POST", "/api/engineUpdate", R"({"update":"A","value":100})", true, 200, "Engine",
       {"accel 100"}},
      {"unknown_update", "POST", "/api/engineUpdate", R"({"update":"v","value":1})", true, 422, "unknown update"},
      {"location_without_latitude", "POST", "/api/engineUpdate", R"({"update":"L","value":1})", true, 422,
       "needs value2"},
      {"location_off_the_globe", "POST", "/api/engineUpdate", R"({"update":"L","value":1,"value2":91})", true, 422,
       "latitude 91"},
      {"location", "POST", "/api/engineUpdate", R"({"update":"L","value":-118.5,"value2":34.25})", true, 200,
       R"("enteredLocation":true)", {"location -118.5 34.25"}},
      {"velocity_before_any", "POST", "/api/engineUpdate", R"({"update":"V","value":1})", false, 409,
       "no album is loaded"},
      {"track_update", "POST", "/api/trackUpdate", R"({"trackName":"drums.wav","parameterId":0,"value":[-5,0]})",
       true, 200, "drums.wav updated Successfully", {"plug_in drums.wav 0 -5 0"}},
      {"track_not_in_album", "POST", "/api/trackUpdate", R"({"trackName":"drum.wav","parameterId":0,"value":[1,0]})",
       true, 404, R"(no track \"drum.wav\" in the album)"},
      {"track_update_before_any", "POST", "/api/trackUpdate",
       R"({"trackName":"drums.wav","parameterId":0,"value":[1,0]})", false, 409, "no album"},
      {"unknown_parameter", "POST", "/api/trackUpdate",
       R"({"trackName":"drums.wav","parameterId":13,"value":[1,0]})", true, 422, "names no plug-in parameter update"},
      {"setting", "POST", "/api/trackSettingUpdate",
       R"({"trackName":"bass.wav","parameterId":65545,"value":[0,3]})", true, 200, "bass.wav updated",
       {"settings bass.wav 65545 0 3"}},
      {"unknown_setting", "POST", "/api/trackSettingUpdate",
       R"({"trackName":"bass.wav","parameterId":7,"value":[0,3]})", true, 422, "names no settings update"},
      {"meter", "POST", "/api/trackMeter", R"({"trackName":"drums.wav"})", true, 200,
       R"({"trackName":"drums.wav","level":-12.5,"positions":[4,8]})", {"meter drums.wav"}},
      {"meter_not_in_album", "POST", "/api/trackMeter", R"({"trackName":"x.wav"})", true, 404, "no track"},
      {"check_without_directory", "GET", "/api/check", "", true, 400, "albumDirectory is missing"},
      {"check_missing_album", "GET", "/api/check?albumDirectory=%2Fno%2Fsuch+album", "", true, 200,
       R"("album":"/no/such album")"},
  };
  return table;
}

// Gives one line of the file the validator reads. The query is cut off, since OpenAPI lists bare
// paths: "/api/check?albumDirectory=d" becomes "/api/check", and with no '?' find gives npos and
// the whole target stays. The body goes in as a string, so its own quotes and line breaks are
// escaped and cannot split the line.
std::string exchange_line(const Case& c, const sorvane_cli::server::Reply& reply) {
  support::json::Writer w;
  const std::string path = c.target.substr(0, c.target.find('?'));
  w.begin_object().key("method").string(c.method).key("path").string(path).key("status").number(reply.status);
  w.key("body").string(reply.body).end_object();
  return std::move(w).take() + "\n";
}

// Runs the validator on the exchanges; its output on failure.
void expect_documented(const std::string& exchanges) {
  TempDir dir;
  testing_support::write_text(dir / "replies.jsonl", exchanges);
  testing_support::ChildProcess python(SORVANE_PYTHON,
                                       {SORVANE_API_VALIDATOR, SORVANE_OPENAPI, (dir / "replies.jsonl").string()});
  const auto status = python.wait();
  // ASSERT returns from this function only, not from the test that called it; it keeps an empty
  // status from being dereferenced below.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << python.stdout_text() << python.stderr_text();
}

TEST(Api, EveryOperationAnswersWithTheStatusThatSaysWhatHappened) {
  std::string exchanges;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // New for every row, so that calls recorded for one request never show up in the next row's
    // comparison.
    RecordingSink engine;
    engine.album_loaded = c.album_loaded;
    // Comes back in the meter row as "level":-12.5 and "positions":[4,8].
    engine.meter = vorla::metering::RMSData{{4, 8}, -12.5f};
    FakeReads reads;
    reads.loaded = c.album_loaded;
    std::ostringstream out;
    const auto reply = api::answer(
        api::Request{c.method, c.target, c.content_type, std::string_view(c.body)}, engine, reads, out);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content, sorvane_cli::server::ContentKind::Json);
    EXPECT_THAT(reply.body, HasSubstr(c.reply_has));
    EXPECT_EQ(engine.calls, c.calls);
    // Gathered even when an expectation above has failed, since EXPECT lets the row go on. The
    // validator then starts once for the whole table instead of once a row.
    exchanges += exchange_line(c, reply);
  }
  expect_documented(exchanges);
}

// The load is recorded although it fails, and /api/play must then stop short of the resume that
// its successful row expects.
TEST(Api, AFailedLoadIsRefusedWithTheLoadersText) {
  RecordingSink engine;
  engine.add_album_error = "no such directory: /typo";
  FakeReads reads;
  std::ostringstream out;
  // Only carries the request to answer and exchange_line. Its status field keeps the default 200
  // and is not looked at here.
  const Case c{"play_typo", "POST", "/api/play", R"({"albumDirectory":"/typo"})"};
  const auto reply = api::answer(api::Request{c.method, c.target, c.content_type, std::string_view(c.body)}, engine,
                                 reads, out);
  EXPECT_EQ(reply.status, 422u);
  EXPECT_THAT(reply.body, HasSubstr("no such directory: /typo"));
  // Nothing resumes after a load that failed.
  EXPECT_EQ(engine.calls, std::vector<std::string>{"add_album /typo"});
  EXPECT_EQ(out.str(), "/typo\n");
  expect_documented(exchange_line(c, reply));
}

TEST(Api, CheckAnswersTheCheckersFindingsWithoutLoading) {
  TempDir dir;
  // The only track is in group 0 while its trigger names group 7, which gives the checker
  // something to report about group_id.
  const auto album = testing_support::write_album(
      dir.path(), "checked",
      {{"a.wav", "A", R"("trackType": "Leader", "groupIds": [0], "syncTriggers": [{"pos": 0, "group_id": 7}])",
        testing_support::ramp(4800)}});
  RecordingSink engine;
  FakeReads reads;
  std::ostringstream out;
  // The path goes into the query as it is, so it must hold no '+', '%', '&' or '#', which decoding
  // would read as something else.
  const Case c{"check", "GET", "/api/check?albumDirectory=" + album.string()};
  const auto reply = api::answer(api::Request{c.method, c.target, c.content_type, std::string_view(c.body)}, engine,
                                 reads, out);
  // Findings are no failure of the request: they are told in the body, next to exitStatus, and the
  // HTTP status stays 200.
  EXPECT_EQ(reply.status, 200u);
  EXPECT_THAT(reply.body, HasSubstr(R"("exitStatus":)"));
  EXPECT_THAT(reply.body, HasSubstr("group_id"));
  EXPECT_TRUE(engine.calls.empty());
  expect_documented(exchange_line(c, reply));
}

TEST(Api, QueryParametersAreFormDecoded) {
  EXPECT_EQ(api::query_parameter("/api/check?albumDirectory=%2Fa+b%20c", "albumDirectory"), "/a b c");
  EXPECT_EQ(api::query_parameter("/api/check?x=1&albumDirectory=d#frag", "albumDirectory"), "d");
  EXPECT_EQ(api::query_parameter("/api/check?x=1", "albumDirectory"), std::nullopt);
  // A name without '=' is present with an empty value, unlike a missing name, which gives nullopt.
  EXPECT_EQ(api::query_parameter("/api/check?albumDirectory", "albumDirectory"), "");
  EXPECT_EQ(api::query_parameter("/api/check", "albumDirectory"), std::nullopt);
  EXPECT_TRUE(api::is_api_target("/api/status?x"));
  // The prefix has to end at a path boundary, so "/apis" is not taken for an API route.
  EXPECT_FALSE(api::is_api_target("/apis"));
  EXPECT_FALSE(api::is_api_target("/status"));
}

TEST(Api, CrossSiteRequestsAreRefusedEvenForReads) {
  RecordingSink engine;
  FakeReads reads;
  std::ostringstream out;
  const auto own = sorvane_cli::server::default_address();
  // The requests differ in Sec-Fetch-Site alone, so a change of status can only come from that
  // header. They go through the HTTP layer because api::Request, as built in the tests above,
  // carries no such header.
  const auto ask = [&](std::string_view site) {
    return sorvane_cli::http_exchange::respond(
        fmt::format("GET /api/check?albumDirectory=/etc HTTP/1.1\r\nHost: 127.0.0.1:9744\r\nSec-Fetch-Site: {}\r\n\r\n",
                    site),
        own, engine, out, &reads);
  };
  EXPECT_THAT(ask("cross-site"), ::testing::StartsWith("HTTP/1.1 403 Forbidden"));
  // same-site covers another origin on the same site, such as a page served from a different port,
  // and is refused as well.
  EXPECT_THAT(ask("same-site"), ::testing::StartsWith("HTTP/1.1 403 Forbidden"));
  EXPECT_THAT(ask("same-origin"), ::testing::StartsWith("HTTP/1.1 200 OK"));
}

}  // namespace
