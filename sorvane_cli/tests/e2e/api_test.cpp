// The JSON API end to end against the program, on a free port: a typo'd album is caught by
// /api/check and refused by /api/play with 422, the demo album is checked and played, a rule
// update shows in /api/album, a track outside the album gets 404 and a reading out of range 422;
// every reply is checked against docs/openapi.yaml by a real validator (python3-jsonschema).

// g++ 12 reports null dereferences inside Asio's scheduler after inlining, which are not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../demo_album_parts.hpp"
#include "support/json_writer.hpp"
#include "testing/endpoints.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/sockets.hpp"

namespace {

using ::testing::HasSubstr;

struct Reply {
  unsigned status = 0;
  std::string body;
};

class ApiClient {
 public:
  explicit ApiClient(unsigned short port) : port_(port) {}

  // One request on its own connection; the exchange is kept for the validator.
  Reply ask(std::string_view method, std::string_view target, std::string_view body = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Reply reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request = fmt::format(
          "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}Content-Length: {}\r\n\r\n{}", method, target,
          port_, body.empty() ? "" : "Content-Type: application/json\r\n", body.size(), body);
      testing_support::send_all(fd, request);
      const std::string response = testing_support::receive_until_closed(fd);
      if (response.starts_with("HTTP/1.1 ")) reply.status = static_cast<unsigned>(std::stoul(response.substr(9, 3)));
      if (const auto end = response.find("\r\n\r\n"); end != std::string::npos) reply.body = response.substr(end + 4);
    }
    ::close(fd);
    support::json::Writer line;
    line.begin_object().key("method").string(method).key("path").string(target.substr(0, target.find('?')));
    line.key("status").number(reply.status).key("body").string(reply.body).end_object();
    exchanges_ += std::move(line).take() + "\n";
    return reply;
  }

  const std::string& exchanges() const { return exchanges_; }

 private:
  unsigned short port_;
  std::string exchanges_;
};

std::string album_body(const std::string& directory) {
  support::json::Writer body;
  body.begin_object().key("albumDirectory").string(directory).end_object();
  return std::move(body).take();
}

std::string percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

TEST(ApiProgram, ChecksBeforeLoadingAndAnswersWithTruthfulStatuses) {
  testing_support::TempDir directory;
  testing_support::ChildProcess server(SORVANE_CLI_PATH, {"--serve", "--port", "0"},
                                       {"SORVANE_AUDIO_OUTPUT=null", "SORVANE_LOG=sorvane_cli=info"});
  const auto port = testing_support::wait_for_listening_port(server);
  ASSERT_TRUE(port) << server.stderr_text();
  ApiClient api(*port);
  const std::string demo = demo::album().string();
  const std::string typo = demo + "x";

  EXPECT_EQ(api.ask("POST", "/api/pause").status, 409u);
  EXPECT_EQ(api.ask("GET", "/api/album").status, 409u);
  const Reply checked_typo = api.ask("GET", "/api/check?albumDirectory=" + percent_encoded(typo));
  EXPECT_EQ(checked_typo.status, 200u);
  EXPECT_THAT(checked_typo.body, HasSubstr(R"("severity":"error")"));
  const Reply checked = api.ask("GET", "/api/check?albumDirectory=" + percent_encoded(demo));
  EXPECT_EQ(checked.status, 200u);
  EXPECT_THAT(checked.body, HasSubstr(R"("errors":0,)"));

  const Reply played = api.ask("POST", "/api/play", album_body(demo));
  ASSERT_EQ(played.status, 200u) << played.body;
  EXPECT_THAT(played.body, HasSubstr(R"("tracks":["Drums","Bass",)"));
  EXPECT_THAT(api.ask("GET", "/api/status").body, HasSubstr(R"("playing":true,"album":"Night Walk")"));

  EXPECT_EQ(api.ask("POST", "/api/engineUpdate", R"({"update":"V","value":-5})").status, 422u);
  EXPECT_EQ(api.ask("POST", "/api/engineUpdate", R"({"update":"V","value":2.5})").status, 200u);
  EXPECT_THAT(api.ask("GET", "/api/status").body, HasSubstr(R"("velocity":2.5,)"));
  EXPECT_EQ(api.ask("POST", "/api/trackMeter", R"({"trackName":"drum.wav"})").status, 404u);
  EXPECT_EQ(api.ask("POST", "/api/trackMeter", R"({"trackName":"drums.wav"})").status, 200u);

  // Bass joins group 9 (TRACK_GROUP | OP_ADD): /api/album shows it once the mixer reports it.
  EXPECT_EQ(api.ask("POST", "/api/trackSettingUpdate", R"({"trackName":"bass.wav","parameterId":65545,"value":[0,9]})")
                .status,
            200u);
  bool reflected = false;
  for (int i = 0; i < 100 && !reflected; ++i) {
    reflected = api.ask("GET", "/api/album").body.find(R"("name":"bass.wav","fileName":"bass.wav","displayName":"Bass",)"
                                                       R"("type":"Group","trigger":null,"groupIds":[1,9])") !=
                std::string::npos;
    if (!reflected) ::usleep(20000);
  }
  EXPECT_TRUE(reflected) << "the group update never reached /api/album";

  // A typo'd load is refused with the loader's text (and, as /play does, unloads the album).
  const Reply refused = api.ask("POST", "/api/play", album_body(typo));
  EXPECT_EQ(refused.status, 422u);
  EXPECT_THAT(refused.body, HasSubstr(R"({"error":")"));

  testing_support::write_text(directory / "replies.jsonl", api.exchanges());
  testing_support::ChildProcess python(SORVANE_PYTHON,
                                       {SORVANE_API_VALIDATOR, SORVANE_OPENAPI, (directory / "replies.jsonl").string()});
  ASSERT_EQ(python.wait(), 0) << python.stdout_text() << python.stderr_text();
}

}  // namespace
