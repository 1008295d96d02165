// The panel's pages and read routes without sockets: which requests they take, the embedded
// files, the policy derived from the port, and the JSON of /status and /album.
#include "sorvane_cli/panel/panel.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sorvane_cli/server_routes.hpp"
#include "vorla/metering.hpp"

namespace {

using namespace sorvane_cli;
using panel::PageKind;
using ::testing::HasSubstr;
using ::testing::Not;

// Table test of page_for, which looks at the method and the path and answers in three ways:
// nothing when the request is not the panel's, a page kind when it is, and for a file also a
// pointer to the embedded asset. "Nothing" and "asset page with a null pointer" differ: the first
// leaves the request to the REST routes, the second is already the panel's and ends as 404.
TEST(PanelPages, OnlyGetOnThePanelsPathsIsTaken) {
  struct Case {
    std::string_view method, target;
    std::optional<PageKind> kind;
    std::string_view asset;
  };
  // The query does not take part in the match, so /?x=1 still redirects. For /status a longer path
  // is taken too, but a segment must match whole and in its own case: /uix and /Status are left
  // alone. /ui and /ui/ both mean index.html.
  const Case cases[] = {
      {"GET", "/", PageKind::Redirect, ""},
      {"GET", "/?x=1", PageKind::Redirect, ""},
      {"GET", "/ui", PageKind::Asset, "index.html"},
      {"GET", "/ui/", PageKind::Asset, "index.html"},
      {"GET", "/ui/panel.js", PageKind::Asset, "panel.js"},
      {"GET", "/ui/update_words.mjs?v=2", PageKind::Asset, "update_words.mjs"},
      {"GET", "/ui/../server.cpp", PageKind::Asset, ""},
      {"GET", "/status", PageKind::Status, ""},
      {"GET", "/status/anything", PageKind::Status, ""},
      {"GET", "/album", PageKind::Album, ""},
      {"GET", "/events?since=0", PageKind::Events, ""},
      // Other methods and paths stay with the REST routes and their refusals.
      {"POST", "/status", std::nullopt, ""},
      {"PUT", "/ui", std::nullopt, ""},
      {"HEAD", "/", std::nullopt, ""},
      {"GET", "/pause", std::nullopt, ""},
      {"GET", "/Status", std::nullopt, ""},
      {"GET", "/uix", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    auto page = panel::page_for(c.method, c.target);
    // This has to be an ASSERT: the lines below dereference both optionals, and after it they are
    // known to be filled or empty together.
    ASSERT_EQ(page.has_value(), c.kind.has_value());
    // Cases that expect no page end here, having nothing further to compare.
    if (!page) continue;
    EXPECT_EQ(page->kind, *c.kind);
    if (page->kind == PageKind::Asset) {
      // An empty name in the table stands for a null asset. The path /ui/../server.cpp is such a
      // case: it begins with the panel's segment, so the panel claims it, but it names no embedded
      // file.
      if (c.asset.empty()) {
        EXPECT_EQ(page->asset, nullptr) << "no such file: 404";
      } else {
        ASSERT_NE(page->asset, nullptr);
        EXPECT_EQ(page->asset->path, c.asset);
      }
    }
  }
}

TEST(PanelPages, TheEmbeddedFilesAreThePanelsWithTheirTypesAndNoInlineCode) {
  const panel::Asset* index = panel::find_asset("index.html");
  const panel::Asset* script = panel::find_asset("panel.js");
  const panel::Asset* words = panel::find_asset("update_words.mjs");
  const panel::Asset* style = panel::find_asset("panel.css");
  // Files are looked up by bare name, without the /ui/ of their address. The checks below read
  // through these pointers, so the test stops here if one is null.
  ASSERT_TRUE(index && script && words && style);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(style->content_type, "text/css; charset=utf-8");
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(words->content_type, "text/javascript; charset=utf-8");
  // The policy allows no inline code: every script is a file, and no handler sits in the markup.
  EXPECT_THAT(std::string(index->bytes), HasSubstr(R"(<script type="module" src="/ui/panel.js"></script>)"));
  // This matches just the tag without attributes, which is how an inline block opens; the module
  // tag required above carries a src and does not trip it.
  EXPECT_THAT(std::string(index->bytes), Not(HasSubstr("<script>")));
  EXPECT_THAT(std::string(index->bytes), Not(HasSubstr("onclick")));
  // Nothing the server sends is parsed as markup.
  EXPECT_THAT(std::string(script->bytes), Not(HasSubstr("innerHTML")));
  EXPECT_THAT(std::string(script->bytes), Not(HasSubstr("insertAdjacentHTML")));
}

// One OwnAddress is derived from the port and then handed to the origin check and the replies.
// Port 9800 is used because it differs from the default 9744, so a constant left in any of the
// compared texts would show.
TEST(PanelPolicy, OriginsHostsAndPolicyFollowThePort) {
  const server::OwnAddress own = server::own_address(9800);
  EXPECT_EQ(own.origins[0], "http://127.0.0.1:9800");
  EXPECT_EQ(own.origins[1], "http://localhost:9800");
  EXPECT_EQ(own.hosts[0], "127.0.0.1:9800");
  EXPECT_THAT(own.content_security_policy, HasSubstr("default-src 'none'"));
  // The closing semicolon is part of the match: it pins the end of the directive, so a further
  // source added after the two would fail here.
  EXPECT_THAT(own.content_security_policy,
              HasSubstr("connect-src http://127.0.0.1:9800 http://localhost:9800;"));
  EXPECT_THAT(own.content_security_policy, Not(HasSubstr("9744")));
  // The policy must stand in the page headers as one whole line with its CRLF, since these headers
  // are put into a reply as text.
  EXPECT_THAT(own.page_headers, HasSubstr("Content-Security-Policy: " + own.content_security_policy + "\r\n"));
  EXPECT_THAT(own.redirect_headers, HasSubstr("Location: /ui\r\n"));
  EXPECT_TRUE(server::allowed_origin_and_host("http://localhost:9800", "127.0.0.1:9800", own));
  EXPECT_FALSE(server::allowed_origin_and_host("http://localhost:9744", "127.0.0.1:9800", own));
  // A missing origin does not excuse a wrong host. The same pair passes on the next line because
  // the form without an address checks against the default port, 9744.
  EXPECT_FALSE(server::allowed_origin_and_host(std::nullopt, "127.0.0.1:9744", own));
  EXPECT_TRUE(server::allowed_origin_and_host(std::nullopt, "127.0.0.1:9744"));
  EXPECT_EQ(server::default_address().origins[0], "http://127.0.0.1:9744");

  const panel::Asset& index = *panel::find_asset("index.html");
  const server::Reply page = panel::asset_reply(index, own);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers, own.page_headers);
  // With 303 the browser fetches the Location, /ui, by GET.
  EXPECT_EQ(panel::redirect_reply(own).status, 303u);
  EXPECT_EQ(panel::too_many_streams_reply(own).status, 503u);
  EXPECT_THAT(panel::event_stream_head(own), HasSubstr("Content-Type: text/event-stream\r\n"));
  // The event stream's head is text of its own and not a Reply, so it is checked separately that
  // the page headers went into it.
  EXPECT_THAT(panel::event_stream_head(own), HasSubstr(own.page_headers));
}

// The argument is the value a browser puts in Sec-Fetch-Site. It sends "none" when the user opened
// the address directly, for instance by typing it, so that has to pass for the panel to open at
// all.
TEST(PanelPolicy, RequestsABrowserMadeForAnotherPageAreRefused) {
  EXPECT_TRUE(server::allowed_fetch_site(""));
  EXPECT_TRUE(server::allowed_fetch_site("same-origin"));
  EXPECT_TRUE(server::allowed_fetch_site("none"));
  // A site does not include the port, so a page served from another port of localhost counts as
  // same-site. It is still a different page and is refused like a cross-site one.
  EXPECT_FALSE(server::allowed_fetch_site("same-site"));
  EXPECT_FALSE(server::allowed_fetch_site("cross-site"));
}

TEST(PanelJson, EventsAreNamedLinesOfJson) {
  // The blank line ends an event in the stream; without the second newline a browser would go on
  // waiting for more lines of the same event.
  EXPECT_EQ(panel::event_text("album", "null"), "event: album\ndata: null\n\n");
  // Both arguments are JSON text already and are placed as they are under "status" and "tracks",
  // so a caller must pass complete JSON values.
  EXPECT_EQ(panel::meters_event(R"({"playing":true})", "{}"),
            "event: meters\ndata: {\"status\":{\"playing\":true},\"tracks\":{}}\n\n");
}

TEST(PanelJson, AlbumListsLocationsAndTracksWithTheirRulesAndNullWithoutOne) {
  EXPECT_EQ(panel::album_json(std::nullopt), "null");
  vorla::engine::AlbumMirror album;
  album.name = "Night <Walk>";
  album.sample_rate = 48000.0f;
  // The values are id, longitude, latitude and radius, in that order; swapping the middle two
  // would still compile.
  album.locations = {{1, -118.5f, 34.25f, 0.5f}};
  vorla::engine::TrackMirror& track = album.tracks.emplace_back();
  track.tag = "whoosh.wav";
  track.description.file_name = "sounds/whoosh.wav";
  track.description.display_name = "Whoosh \"big\"";
  track.description.track_type = vorla_descriptions::TrackType::Sensor;
  track.description.trigger = vorla_descriptions::Sensor::Velocity;
  track.description.group_ids = {3};
  track.description.plug_ins = std::vector{vorla_descriptions::PlugInId::FadeOnVelocity};
  // Default parameters, of which only the gain is changed below. The other numbers expected in the
  // JSON, such as 9.81 and the velocity range 0 to 10, are therefore the defaults of the struct,
  // and changing a default changes this text.
  track.parameters = vorla_descriptions::PlugInParameters{};
  track.parameters->gain = -0.5f;
  track.frames = 288000;
  // The whole text is compared, so key order and number form count: floats keep a decimal
  // (48000.0) while frames and ids are plain integers. The quotes in the display name are escaped,
  // the angle brackets in the album name are not. Rules the track lacks, distance and quantize,
  // have no key at all.
  EXPECT_EQ(panel::album_json(album),
            R"({"name":"Night <Walk>","sampleRate":48000.0,"locations":[{"id":1,"longitude":-118.5,"latitude":34.25,"radius":0.5}],)"
            R"("tracks":[{"name":"whoosh.wav","fileName":"sounds/whoosh.wav","displayName":"Whoosh \"big\"","type":"Sensor",)"
            R"("trigger":"Velocity","groupIds":[3],"plugIns":["FadeOnVelocity"],"parameters":{"acceleration":{"min_accel":[0.0,0.0,0.0],)"
            R"("max_accel":[9.81,9.81,0.0],"curve":"Linear"},"velocity":{"minVelocity":0.0,"maxVelocity":10.0},)"
            R"("fade":{"fadeIn":1.0,"fadeOut":1.0,"curve":"Linear"},"gain":-0.5,"maxTriggers":1},"holdTime":0.0,"frames":288000,)"
            R"("locationIds":[],"syncTriggers":[]}]})");
}

TEST(PanelJson, ALeadersTriggersTheRulesTheMixerReportedAndWhatFired) {
  namespace vd = vorla_descriptions;
  vorla::engine::AlbumMirror album;
  album.name = "A";
  album.sample_rate = 48000.0f;
  vorla::engine::TrackMirror& track = album.tracks.emplace_back();
  track.tag = "panel-test-leader.wav";
  track.description.track_type = vd::TrackType::Leader;
  track.description.group_ids = {0};
  // A trigger holds a position in frames, its conditions and a group id. The JSON adds seconds
  // from the album's rate: 24000 / 48000 = 0.5. The third trigger has no condition list, and that
  // must come out as an empty array, not as null.
  track.description.sync_triggers = std::vector<vd::SyncTrigger>{
      {24000, std::vector<vd::Condition>{vd::condition::Velocity{{1.0f, 8.0f}}, vd::condition::Loops{{2.0f, 1e6f}}}, 1},
      {0, std::vector<vd::Condition>{vd::condition::GeoLocationId{{1, -2}}}, 2},
      {0, std::nullopt, 0}};
  // Cuts the text from the track's type onward, leaving out the album and file names. If the type
  // is missing, find gives npos and substr throws, which fails the test.
  const auto tracks_of = [](const std::string& json) { return json.substr(json.find("\"type\":\"Leader\"")); };
  EXPECT_EQ(tracks_of(panel::album_json(album)),
            R"("type":"Leader","trigger":null,"groupIds":[0],"plugIns":[],"parameters":null,"holdTime":0.0,"frames":0,)"
            R"("locationIds":[],"syncTriggers":[{"pos":24000,"seconds":0.5,"groupId":1,"conditions":[)"
            R"({"type":"Velocity","range":[1.0,8.0]},{"type":"Loops","range":[2.0,1000000.0]}]},)"
            R"({"pos":0,"seconds":0.0,"groupId":2,"conditions":[{"type":"GeoLocationId","ids":[1,-2]}]},)"
            R"({"pos":0,"seconds":0.0,"groupId":0,"conditions":[]}]}]})");

  // Once the mixer has reported the track's rules after an update, those are shown instead.
  vorla::metering::Meters& meters = vorla::metering::METERS();
  {
    // The meters are shared by the whole process, so they are written under their mutex. The block
    // ends the lock before album_json and meters_json go to the same data.
    std::lock_guard lock(meters.mutex);
    vorla::metering::TrackStatus& status = meters.status[track.tag];
    status.state = vorla::tracks::TrackState::Playing;
    // In order: plug-ins, group ids, location ids, trigger and sync triggers. Each differs from
    // the description, so the JSON shows which source was used; 96 frames at 48000 are 0.002 s.
    status.rules = vorla::tracks::TrackRules{{vd::PlugInId::Gain}, {0, 9}, {3}, vd::Sensor::Geo, {{96, std::nullopt, 9}}};
    // The first entry has fired, the second is a default one. The second is written as null and
    // not dropped, so an entry's place in the list still tells which trigger it belongs to.
    status.fired = {{true, 4, 1766115000123, 2}, {}};
  }
  // The reported rules replace the described ones as a whole: one trigger is left of three.
  // Parameters and frames are not part of the rules and still come from the album.
  EXPECT_EQ(tracks_of(panel::album_json(album)),
            R"("type":"Leader","trigger":"Geo","groupIds":[0,9],"plugIns":["Gain"],"parameters":null,"holdTime":0.0,)"
            R"("frames":0,"locationIds":[3],"syncTriggers":[{"pos":96,"seconds":0.002,"groupId":9,"conditions":[]}]}]})");
  const std::string meters_text = panel::meters_json();
  EXPECT_THAT(meters_text, HasSubstr(R"("panel-test-leader.wav":{"state":"Playing","level":null,"positions":[],)"
                                     R"("fired":[{"loop":4,"at":1766115000123,"count":2},null]})"));
  std::lock_guard lock(meters.mutex);
  // The entry would outlive this test in the shared meters and show up in later ones. The checks
  // above are EXPECTs, so a failed one does not skip this.
  meters.status.erase(track.tag);
}

// Counterpart of the plain sensor track above: here quantize and distance are set, and their keys
// appear at the end of the track and of its parameters.
TEST(PanelJson, ATrackWithTheWalkMusicRulesShowsThemAndOnlyThen) {
  vorla::engine::AlbumMirror album;
  album.name = "Walk";
  album.sample_rate = 48000.0f;
  vorla::engine::TrackMirror& track = album.tracks.emplace_back();
  track.tag = "bell.wav";
  track.description.file_name = "bell.wav";
  track.description.display_name = "Bell";
  track.description.track_type = vorla_descriptions::TrackType::Sensor;
  track.description.trigger = vorla_descriptions::Sensor::GeoExit;
  track.description.plug_ins = std::vector{vorla_descriptions::PlugInId::FadeOnDistance};
  track.description.quantize = vorla_descriptions::Quantize{2, 24000};
  track.parameters = vorla_descriptions::PlugInParameters{};
  // A cleared fade or velocity keeps its key with the value null, unlike an unset distance, which
  // is left out. A reader of the JSON has to cope with both forms.
  track.parameters->fade.reset();
  track.parameters->velocity.reset();
  // The values are location id, inner and outer distance, curve and one more number, which has no
  // key in the expected JSON.
  track.parameters->distance = vorla_descriptions::DistanceParameters{7, 30.0f, 120.5f, vorla_descriptions::CurveType::Exponential, 0.0f};
  EXPECT_EQ(panel::album_json(album),
            R"({"name":"Walk","sampleRate":48000.0,"locations":[],)"
            R"("tracks":[{"name":"bell.wav","fileName":"bell.wav","displayName":"Bell","type":"Sensor",)"
            R"("trigger":"GeoExit","groupIds":[],"plugIns":["FadeOnDistance"],"parameters":{"acceleration":{"min_accel":[0.0,0.0,0.0],)"
            R"("max_accel":[9.81,9.81,0.0],"curve":"Linear"},"velocity":null,"fade":null,"gain":0.0,"maxTriggers":1,)"
            R"("distance":{"locationId":7,"inner":30.0,"outer":120.5,"curve":"Exponential"}},"holdTime":0.0,"frames":0,)"
            R"("locationIds":[],"syncTriggers":[],)"
            R"("quantize":{"leader":2,"every":24000}}]})");
}

}  // namespace
