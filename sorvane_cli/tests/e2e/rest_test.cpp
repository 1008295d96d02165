// End-to-end tests of the REST control server: the built program runs with --serve on a free port
// it picks and announces, and is driven by a real HTTP client.

// g++ 12 reports null dereferences inside Asio's scheduler after inlining, which are not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/endpoints.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/sockets.hpp"
#include "testing/testdata.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The port of the server the running test talks to: each server here listens on a port of its own.
unsigned short server_port = 0;
std::string host() { return fmt::format("127.0.0.1:{}", server_port); }
// A complete header line with its CRLF, ready to be spliced into the hand-written requests sent
// through RawConnection.
std::string host_line() { return "Host: " + host() + "\r\n"; }
// Compared in full, charset included, so a reply with a bare "text/plain" would fail.
constexpr std::string_view TEXT = "text/plain; charset=utf-8";

struct Header {
  http::field name;
  std::string value;
};

// What the tests check of a reply, copied out of Beast's message so that it outlives the parser.
struct Response {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  // Tells a missing Content-Type from an empty one; the 404 replies must have none at all.
  bool has_content_type = false;
  bool keep_alive = false;
};

// One persistent HTTP/1.1 connection through Beast's client side.
class Client {
 public:
  // Every call on the socket is blocking, so the context is never run. A failed connect throws,
  // which fails the test or, in the burst test's threads, is caught and counted.
  Client() : socket_(context_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server_port));
    local_port_ = socket_.local_endpoint().port();
  }

  // Writes one request and blocks until its whole reply has been read; network and parse errors
  // are thrown. `version` is in Beast's form: 11 is HTTP/1.1 and 10 is HTTP/1.0.
  Response send(http::verb method, std::string_view target, std::optional<std::string> body = {},
                std::vector<Header> headers = {}, unsigned version = 11) {
    http::request<http::string_body> request{method, target, version};
    // Set before the caller's headers, because `set` replaces a field of the same name: a case
    // that passes its own Host overrides this one instead of sending two.
    request.set(http::field::host, host());
    for (const auto& header : headers) request.set(header.name, header.value);
    if (body) request.body() = *body;
    // Derives Content-Length from the body and so must come after the body is in place. A GET with
    // a body gets the header too, which /trackMeter and /addAlbum rely on.
    request.prepare_payload();
    http::write(socket_, request);
    // A parser handles one message, so each reply needs a new one, while `buffer_` stays with the
    // connection.
    http::response_parser<http::string_body> parser;
    // 1 << 20 is 1,048,576 bytes; a longer reply body makes the read below throw.
    parser.body_limit(1 << 20);
    http::read(socket_, buffer_, parser);
    const auto& message = parser.get();
    Response response;
    response.status = message.result_int();
    response.body = message.body();
    if (auto found = message.find(http::field::content_type); found != message.end()) {
      response.has_content_type = true;
      response.content_type = std::string(found->value());
    }
    // Worked out by Beast from the reply's version and its Connection header, not from the state
    // of the socket; `closed_by_server` checks the socket itself.
    response.keep_alive = message.keep_alive();
    return response;
  }

  Response post(std::string_view target, std::string body, std::vector<Header> headers = {}) {
    return send(http::verb::post, target, std::move(body), std::move(headers));
  }

  // True when the server has closed its side.
  bool closed_by_server() {
    beast::error_code error;
    char byte = 0;
    // Blocks until a byte, a close or an error arrives, so call it only where a close is expected.
    // An orderly close alone counts: a stray byte or a reset gives false.
    socket_.read_some(asio::buffer(&byte, 1), error);
    return error == asio::error::eof;
  }

  unsigned short local_port() const { return local_port_; }

 private:
  // Must stay declared before `socket_`, which is built from it and has to be destroyed first.
  asio::io_context context_;
  tcp::socket socket_;
  // Kept between calls, since a read may take in bytes beyond the reply being parsed, and those
  // belong to the next one.
  beast::flat_buffer buffer_;
  unsigned short local_port_ = 0;
};

// A plain socket for bytes that an HTTP client would not send.
class RawConnection {
 public:
  // Does not throw or assert on failure: callers check `connected()` and can print `failure()`. If
  // no socket could be made, `fd_` stays -1, the connect fails as well and `connected_` is false.
  RawConnection() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Copied at once, because a later library call may overwrite errno.
    if (!connected_) failure_ = std::strerror(errno);
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close it twice, perhaps hitting an
  // unrelated descriptor that had been given the same number.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Why the connection failed, when it did.
  const std::string& failure() const { return failure_; }

  // Sends everything; false when the peer stopped taking it.
  bool send_all(std::string_view bytes) {
    // One send may take just part of the bytes, so the rest is offered again until nothing is
    // left. An empty input sends nothing and returns true.
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the whole test program; with it the call merely fails.
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // Closes the sending half alone: the server reads end of input, and its replies can still be
  // received.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // Everything the server sends until it closes, or until `limit` passes in silence.
  std::string receive_until_closed(std::chrono::milliseconds limit = 5s) {
    return testing_support::receive_until_closed(fd_, limit);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string failure_;
};

// How many whole responses a byte stream of replies holds.
std::size_t count_responses(std::string_view stream) {
  // Each round parses one reply from the front of the stream and cuts it off, so the next starts
  // at its first byte. Replies without a length of their own, ended by the close alone, do not
  // become complete here and are not counted.
  std::size_t count = 0;
  while (!stream.empty()) {
    http::response_parser<http::string_body> parser;
    // Lets one `put` carry on from the header into the body instead of stopping between them.
    parser.eager(true);
    std::size_t used = 0;
    while (!parser.is_done()) {
      beast::error_code error;
      const std::size_t step = parser.put(asio::buffer(stream.data() + used, stream.size() - used), error);
      used += step;
      // Covers malformed bytes, a reply cut short and a parser that makes no progress; without the
      // `step == 0` test the last could loop forever. The replies completed so far still count.
      if (error || step == 0) return count;
    }
    ++count;
    stream.remove_prefix(used);
  }
  return count;
}

// Makes a connection and drops it without sending anything, to show that the server still listens.
bool can_connect() {
  RawConnection connection;
  return connection.connected();
}

// An album directory "7" with one velocity-started sensor track of constant 0.5 for 3 seconds.
std::filesystem::path write_sensor_album(const std::filesystem::path& root) {
  // The directory and its JSON file share the name "7": the server refuses an album directory
  // without a matching JSON description.
  const auto directory = root / "7";
  std::filesystem::create_directories(directory);
  // Interleaved stereo: 2 channels * 48000 frames * 3 seconds is 288,000 samples, or 144,000
  // frames.
  testing_support::write_wav(directory / "run.wav", std::vector<float>(2 * 48000 * 3, 0.5f), 2);
  // The gain of 0.0 has to leave the signal as it is, since the test expects samples of exactly
  // 0.5 and a level of about -6.02 dB. The file name is also the track's name in the meter
  // requests.
  testing_support::write_text(directory / "7.json", R"({
    "version": 1, "albumName": "Rest", "numTracks": 1, "sampleRate": 48000, "format": 1,
    "type": "wav", "bitDepth": 32,
    "tracks": [{
      "fileName": "run.wav", "displayName": "Run", "groupIds": [], "trackType": "Sensor",
      "trigger": "Velocity",
      "parameters": {
        "acceleration": {"min_accel": [0, 0, 0], "max_accel": [0, 0, 0], "curve": "Linear"},
        "velocity": {"minVelocity": 1.0, "maxVelocity": 0.5},
        "gain": 0.0
      }
    }]
  })");
  return directory;
}

// Counts frames, not samples: 288,000 samples in 2 channels are 144,000 frames. A missing file, or
// one with no channels, counts as 0, which also avoids dividing by zero.
std::size_t wav_frames(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return 0;
  const auto contents = testing_support::read_wav(path);
  return contents.channels == 0 ? 0 : contents.samples.size() / static_cast<std::size_t>(contents.channels);
}

// One server process serves the whole suite, so pauses, albums and printed lines carry over from
// test to test. A new process is started just when the last one has gone.
class RestServer : public ::testing::Test {
 protected:
  // The directory has to exist first, because `start_server` puts the path of the WAV output in
  // the child's environment.
  static void SetUpTestSuite() {
    directory_ = new testing_support::TempDir();
    start_server();
  }
  static void TearDownTestSuite() {
    // The server goes before the directory, which holds the WAV file it writes.
    delete server_;
    server_ = nullptr;
    delete directory_;
    directory_ = nullptr;
  }

  // Replaces any earlier process. Port 0 lets the system choose a free port, so the number is
  // known only once the server has announced it; waiting for that also means it is listening when
  // this returns.
  static void start_server() {
    delete server_;
    server_ = new testing_support::ChildProcess(
        SORVANE_CLI_PATH, {"--serve", "--port", "0"},
        {"SORVANE_AUDIO_OUTPUT=wav:" + wav_path().string(), "SORVANE_LOG=sorvane_cli=debug",
         "SORVANE_LOG_STYLE=never"});
    const auto port = testing_support::wait_for_listening_port(*server_);
    // Leaves this function alone on failure, and needs it to return void. The child's output is
    // printed because it usually holds the reason.
    ASSERT_TRUE(port.has_value()) << server_->stdout_text() << server_->stderr_text();
    port_ = *port;
    server_port = port_;
  }

  // Gives each test a live server even if an earlier test ended it. The port is set again because
  // CappedServer changes the shared `server_port` to that of its own process.
  void SetUp() override {
    if (!server_running()) start_server();
    server_port = port_;
  }

  // The order matters: the null test guards both later calls. Signal 0 sends nothing and merely
  // checks that the process exists, which also holds for one that has ended but has not been
  // waited for, so `exited()` has to be asked too.
  static bool server_running() { return server_ != nullptr && ::kill(server_->pid(), 0) == 0 && !exited(); }
  // Waits no time at all, so it polls: a status means the process has ended. `server_` must not be
  // null.
  static bool exited() { return server_->wait(0ms).has_value(); }

  static std::filesystem::path wav_path() { return directory_->path() / "out.wav"; }

  static testing_support::TempDir* directory_;
  static testing_support::ChildProcess* server_;
  static unsigned short port_;
};

testing_support::TempDir* RestServer::directory_ = nullptr;
testing_support::ChildProcess* RestServer::server_ = nullptr;
unsigned short RestServer::port_ = 0;

TEST_F(RestServer, AnnouncesThePortItGotAndASecondServerCannotBindIt) {
  // Compares all the output so far, so this test has to come before those that make the server
  // print more; GoogleTest runs them in the order of definition unless told to shuffle.
  EXPECT_EQ(server_->stdout_text(), fmt::format("Running Sorvane as server\nListening on http://{}\n", host()));
  EXPECT_TRUE(server_->wait_for_stderr("INFO  sorvane_cli] listening on http://" + host() + "\n", 5s))
      << server_->stderr_text();

  testing_support::ChildProcess second(SORVANE_CLI_PATH, {"--serve", "--port", std::to_string(server_port)},
                                       {"SORVANE_AUDIO_OUTPUT=null", "SORVANE_LOG_STYLE=never"});
  // Without a status the process is still running after 15 seconds, and the assertion below stops
  // the test before the empty optional is read.
  const auto status = second.wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_THAT(second.stderr_text(),
              HasSubstr("ERROR sorvane_cli] error binding to " + host() + ": Address already in use"));
  EXPECT_EQ(second.stdout_text(), "Running Sorvane as server\n") << "a port asked for is not announced";
  // The failed second start must not have disturbed the first server.
  EXPECT_TRUE(can_connect());
}

TEST_F(RestServer, PauseAndResumeAcceptAnyMethodAndWriteTheirLines) {
  Client client;
  const Response paused = client.send(http::verb::get, "/pause");
  EXPECT_EQ(paused.status, 200u);
  EXPECT_EQ(paused.body, "Paused Successfully");
  EXPECT_EQ(paused.content_type, TEXT);
  // The reply and the child's output arrive by separate ways, so the line may come after the reply
  // and has to be waited for.
  EXPECT_TRUE(server_->wait_for_stdout("Pausing\nPause Called\n", 5s)) << server_->stdout_text();

  // PUT, an extra path segment and a query all still reach /resume.
  const Response resumed = client.send(http::verb::put, "/resume/anything?x=1");
  EXPECT_EQ(resumed.status, 200u);
  EXPECT_EQ(resumed.body, "Resumed Successfully");
  EXPECT_TRUE(server_->wait_for_stdout("Resuming\nResume Called\n", 5s)) << server_->stdout_text();
}

TEST_F(RestServer, RefusalsFollowTheRules) {
  // With `exact` false the reply ends in details of the parse error that are not pinned down: the
  // body must start with `reply` and be longer than it.
  struct Case {
    std::string name;
    http::verb method;
    std::string target;
    std::optional<std::string> body;
    std::vector<Header> headers;
    unsigned status;
    std::string reply;  // a prefix of the body
    bool exact = true;
  };
  const std::string play = R"({"albumDirectory":"/nowhere"})";
  // An unmatched path gives 404 to a POST but 405 to a GET, and so does a path in the wrong case.
  // A GET of /play is 405 even with a good body. A wrong Host or Origin gives 403 on routes that
  // would otherwise answer.
  const std::vector<Case> cases = {
      {"post to no route", http::verb::post, "/nothing", std::nullopt, {}, 404, ""},
      {"get to no route", http::verb::get, "/nothing", std::nullopt, {}, 405, "HTTP method not allowed"},
      {"get play", http::verb::get, "/play", play, {}, 405, "HTTP method not allowed"},
      {"wrong case", http::verb::post, "/Pause", std::nullopt, {}, 404, ""},
      {"wrong case by get", http::verb::get, "/Pause", std::nullopt, {}, 405, "HTTP method not allowed"},
      {"text body", http::verb::post, "/engineUpdate", R"({"update":"V","value":1})",
       {{http::field::content_type, "text/plain"}}, 415, "The request's content-type is not supported"},
      {"meter without body", http::verb::get, "/trackMeter", std::nullopt, {}, 400,
       "Request body deserialize error: ", false},
      {"one value", http::verb::post, "/trackUpdate", R"({"trackName":"a","parameterId":1,"value":[1]})", {},
       400, "Request body deserialize error: ", false},
      {"three values", http::verb::post, "/trackSettingUpdate",
       R"({"trackName":"a","parameterId":1,"value":[1,2,3]})", {}, 400, "Request body deserialize error: ",
       false},
      {"foreign origin", http::verb::post, "/pause", std::nullopt,
       {{http::field::origin, "http://evil.example"}}, 403, "Forbidden"},
      {"foreign host", http::verb::get, "/resume", std::nullopt,
       {{http::field::host, "evil.example:" + std::to_string(server_port)}}, 403, "Forbidden"},
      // The names of the default port are foreign to a server on another one.
      {"default port's host", http::verb::get, "/resume", std::nullopt, {{http::field::host, "127.0.0.1:9744"}},
       403, "Forbidden"},
      {"default port's origin", http::verb::get, "/resume", std::nullopt,
       {{http::field::origin, "http://localhost:9744"}}, 403, "Forbidden"},
  };
  // Shared by all the cases, so a refusal that closed the connection would break the next one.
  Client client;
  for (const auto& c : cases) {
    // The size of the output is compared before and after each request, since earlier tests have
    // already printed lines that a text search would find.
    const std::size_t stdout_before = server_->stdout_text().size();
    const Response response = client.send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(response.status, c.status) << c.name;
    if (c.exact) {
      EXPECT_EQ(response.body, c.reply) << c.name;
    } else {
      EXPECT_THAT(response.body, StartsWith(c.reply)) << c.name;
      EXPECT_GT(response.body.size(), c.reply.size()) << c.name;
    }
    if (c.status == 404) {
      EXPECT_FALSE(response.has_content_type) << c.name;
    } else {
      EXPECT_EQ(response.content_type, TEXT) << c.name;
    }
    // No refused request reaches a handler, so none writes a progress line.
    EXPECT_EQ(server_->stdout_text().size(), stdout_before) << c.name;
  }
  EXPECT_TRUE(server_->wait_for_stderr("request json body error: ", 5s));
  // The same connection is still good after every refusal, and the server's own origin is welcome.
  EXPECT_EQ(client.send(http::verb::get, "/pause").body, "Paused Successfully");
  EXPECT_EQ(client.send(http::verb::get, "/pause", std::nullopt,
                        {{http::field::origin, fmt::format("http://localhost:{}", server_port)},
                         {http::field::host, fmt::format("localhost:{}", server_port)}})
                .body,
            "Paused Successfully");
}

TEST_F(RestServer, AnOversizedBodyGets413AndReachesNoRoute) {
  RawConnection connection;
  ASSERT_TRUE(connection.connected());
  // 2 * 1024 * 1024 is 2,097,152 bytes. The request names /pause, which prints when it runs, so
  // unchanged output shows that the route was not reached.
  const std::string body(2 * 1024 * 1024, ' ');
  const std::string request = fmt::format(
      "POST /pause HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n", host_line(), body.size());
  const std::size_t stdout_before = server_->stdout_text().size();
  connection.send_all(request);
  // The result is ignored on purpose: the server may refuse on the Content-Length and stop reading
  // before all of the body has been sent.
  connection.send_all(body);
  const std::string reply = connection.receive_until_closed();
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 413 "));
  EXPECT_EQ(server_->stdout_text().size(), stdout_before);

  // Chunked, so the size shows only while reading.
  RawConnection chunked;
  ASSERT_TRUE(chunked.connected());
  chunked.send_all("POST /engineUpdate HTTP/1.1\r\n" + host_line() + "Transfer-Encoding: chunked\r\n\r\n");
  // Twenty chunks of 65,536 bytes make 1,310,720 bytes in all; each size line is in hexadecimal,
  // here "10000". The loop ends early once the server stops taking data.
  const std::string chunk(64 * 1024, ' ');
  for (int i = 0; i < 20 && chunked.send_all(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk)); ++i) {
  }
  chunked.send_all("0\r\n\r\n");
  EXPECT_THAT(chunked.receive_until_closed(), StartsWith("HTTP/1.1 413 "));
  EXPECT_TRUE(can_connect());
}

TEST_F(RestServer, ABodyCutShortIsAReadError) {
  RawConnection connection;
  ASSERT_TRUE(connection.connected());
  // Promises 50 bytes and sends the 9 of `{"update"`.
  connection.send_all(
      "POST /engineUpdate HTTP/1.1\r\n" + host_line() + "Content-Length: 50\r\n\r\n{\"update\"");
  // Ending the input is what makes the body short; otherwise the server could go on waiting for
  // the remaining 41 bytes.
  connection.finish_sending();
  const std::string reply = connection.receive_until_closed();
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 400 "));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\nRequest body read error: "));
}

// What arrived whole is parsed without waiting; a request that comes in pieces (the header cut
// inside a line, the body apart from it and cut too) is waited for and answered the same way.
TEST_F(RestServer, ARequestArrivingInPiecesIsAnsweredLikeOneSentWhole) {
  const std::string body = R"({"update":"Vel","value":0.5})";
  const std::string request = fmt::format(
      "POST /engineUpdate HTTP/1.1\r\n{}Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", host_line(),
      body.size(), body);
  // Sends the request split at the given offsets, which count from its start and must ascend, and
  // returns the raw reply. Cuts {10, 50} send bytes 0 to 9, then 10 to 49, then the rest; no cuts
  // send it in one go.
  const auto reply_to = [&](const std::vector<std::size_t>& cuts) {
    RawConnection connection;
    EXPECT_TRUE(connection.connected());
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
      connection.send_all(std::string_view(request).substr(from, cut - from));
      from = cut;
      std::this_thread::sleep_for(100ms);  // so that each piece is a read of its own
    }
    connection.send_all(std::string_view(request).substr(from));
    connection.finish_sending();
    return connection.receive_until_closed();
  };
  const std::string whole = reply_to({});
  EXPECT_THAT(whole, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(whole, HasSubstr("\r\n\r\nEngine Updated Successfully"));
  // Adding 4 steps over the blank line's CRLF CRLF, which makes this the offset of the first body
  // byte.
  const std::size_t header_end = request.find("\r\n\r\n") + 4;
  // The first cut falls after "POST /engi" and the second before the header's final newline.
  // Replies are compared byte for byte, so their headers must not vary between requests either.
  EXPECT_EQ(reply_to({10, header_end - 1}), whole);
  EXPECT_EQ(reply_to({header_end}), whole);
  // Header alone, then 7 bytes of the body, then the remainder.
  EXPECT_EQ(reply_to({header_end, header_end + 7}), whole);
}

TEST_F(RestServer, EngineAndTrackRoutesReplyInWords) {
  struct Case {
    std::string target;
    std::string body;
    std::string reply;
  };
  // Each case expects status 200, even where the reply says "Could not": for these routes failure
  // shows in the text alone. A JSON array gives the fields by position, so the null in
  // `["Loc",-118.2,null]` is the missing latitude. Updates to unknown tracks still report success.
  const std::vector<Case> cases = {
      {"/engineUpdate", R"({"update":"A","value":0.5})", "Engine Updated Successfully"},
      {"/engineUpdate", R"({"update":"Velocity","value":0.25})", "Engine Updated Successfully"},
      {"/engineUpdate", R"({"update":"L","value":-118.2,"value2":34.0})", "Engine Updated Successfully"},
      {"/engineUpdate", R"(["Loc",-118.2,null])", "Could not update location: latitude not provided"},
      {"/engineUpdate", R"({"update":"Location","value":1})", "Could not update location: latitude not provided"},
      {"/engineUpdate", R"({"update":"accel","value":1})", "Could not update engine type accel"},
      {"/trackUpdate", R"({"trackName":"missing.wav","parameterId":-2147483648,"value":[1,2]})",
       "missing.wav updated Successfully"},
      {"/trackSettingUpdate", R"(["other.wav",5,[0,0]])", "other.wav updated Successfully"},
      {"/addAlbum", R"({"albumDirectory":"/no/such/album"})",
       "Could not add album: Not an album. Must be a directory with a matching json album description."},
      {"/play", R"({"albumDirectory":"/no/such/album"})",
       "Could not play album: Not an album. Must be a directory with a matching json album description."},
  };
  Client client;
  for (const auto& c : cases) {
    const Response response = client.post(c.target, c.body, {{http::field::content_type, "application/json"}});
    EXPECT_EQ(response.status, 200u) << c.target << " " << c.body;
    EXPECT_EQ(response.body, c.reply) << c.target << " " << c.body;
    EXPECT_EQ(response.content_type, TEXT) << c.target;
  }
  EXPECT_TRUE(server_->wait_for_stdout("Adding /no/such/album\n", 5s));
  // The leading newline matters: in "Adding /no/such/album" a space stands before the path, so
  // that line cannot satisfy this check and /play must have printed the path on a line of its own.
  EXPECT_TRUE(server_->wait_for_stdout("\n/no/such/album\n", 5s));

  // The quotes in the track name must come back escaped, or the reply would not be valid JSON.
  const Response meter = client.send(http::verb::get, "/trackMeter", R"({"trackName":"none \"x\".wav"})");
  EXPECT_EQ(meter.status, 200u);
  EXPECT_EQ(meter.content_type, "application/json");
  EXPECT_EQ(meter.body, R"({"data":null,"error":"Meter unavailable for track none \"x\".wav"})");
}

TEST_F(RestServer, KeepAliveServesManyRequestsOnOneConnection) {
  Client client;
  for (int i = 0; i < 50; ++i) {
    const Response response = client.post("/engineUpdate", R"({"update":"A","value":0})");
    ASSERT_EQ(response.body, "Engine Updated Successfully") << i;
    ASSERT_TRUE(response.keep_alive) << i;
  }

  // HTTP/1.0 without keep-alive, and HTTP/1.1 asking to close: answered, then closed.
  Client old;
  // HTTP/1.0 closes after the reply by default, so no Connection header is needed here.
  const Response answered = old.send(http::verb::post, "/nothing", std::nullopt, {}, 10);
  EXPECT_EQ(answered.status, 404u);
  EXPECT_FALSE(answered.keep_alive);
  EXPECT_TRUE(old.closed_by_server());

  Client closing;
  EXPECT_EQ(closing.send(http::verb::post, "/nothing", std::nullopt, {{http::field::connection, "close"}}).status,
            404u);
  EXPECT_TRUE(closing.closed_by_server());

  // Pipelined requests in one write are answered in order.
  RawConnection pipelined;
  ASSERT_TRUE(pipelined.connected());
  const std::string update = R"({"update":"x","value":1.0})";
  // The JSON is passed as an argument, so its braces are not read as format fields. {0} is the
  // port, used three times.
  pipelined.send_all(fmt::format(
      "POST /a HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n"
      "POST /engineUpdate HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nContent-Length: {1}\r\n\r\n{2}"
      "GET /x HTTP/1.1\r\nHost: localhost:{0}\r\n\r\n",
      server_port, update.size(), update));
  // Tells the server that no fourth request follows, so it can close after the third reply and end
  // the read below.
  pipelined.finish_sending();
  const std::string replies = pipelined.receive_until_closed();
  const auto first = replies.find("HTTP/1.1 404 ");
  const auto second = replies.find("Could not update engine type x");
  const auto third = replies.find("HTTP/1.1 405 ");
  EXPECT_EQ(first, 0u) << replies;
  // `find` gives npos, the largest size, when nothing is found. Without these two checks a missing
  // third reply would pass the comparison below.
  EXPECT_NE(second, std::string::npos) << replies;
  EXPECT_NE(third, std::string::npos) << replies;
  EXPECT_LT(second, third) << replies;
}

TEST_F(RestServer, VelocityStartsASensorTrackSeenInTheMeterAndTheWav) {
  const auto album = write_sensor_album(directory_->path());
  Client client;
  // Doubled braces are fmt's way of writing single ones; the middle pair is where the path goes.
  const std::string album_body = fmt::format(R"({{"albumDirectory":"{}"}})", album.string());
  ASSERT_EQ(client.send(http::verb::get, "/addAlbum", album_body).body, "Added " + album.string() + " successfully")
      << server_->stderr_text();
  EXPECT_TRUE(server_->wait_for_stdout("Adding " + album.string() + "\n", 5s));

  const Response played = client.post("/play", album_body);
  ASSERT_EQ(played.body, "Playing " + album.string()) << server_->stderr_text();
  EXPECT_TRUE(server_->wait_for_stdout(album.string() + "\n", 5s));

  const std::string meter_request = R"({"trackName":"run.wav"})";
  // The track waits, Dormant, for its sensor: it plays nothing and has no meter yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(client.send(http::verb::get, "/trackMeter", meter_request).body,
            R"({"data":null,"error":"Meter unavailable for track run.wav"})");
  // Taken before the velocity is sent, so everything recorded up to here must be silence; it
  // bounds where the first sound may appear.
  const std::size_t frames_before = wav_frames(wav_path());
  ASSERT_GT(frames_before, 0u) << "the WAV output records nothing: " << server_->stderr_text();

  ASSERT_EQ(client.post("/engineUpdate", R"({"update":"Vel","value":2.5})").body, "Engine Updated Successfully");

  std::string meter;
  // Up to 250 tries 20 ms apart, about 5 seconds besides the requests themselves; the loop ends at
  // the first reading that carries data.
  for (int attempt = 0; attempt < 250; ++attempt) {
    meter = client.send(http::verb::get, "/trackMeter", meter_request).body;
    if (meter.starts_with(R"({"data":{)")) break;
    std::this_thread::sleep_for(20ms);
  }
  // A constant 0.5 has an RMS level of 20 log10(0.5), about -6.02 dB.
  EXPECT_THAT(meter, StartsWith(R"({"data":{"level":-6.02)"));
  EXPECT_THAT(meter, HasSubstr(R"("positions":[)"));
  EXPECT_THAT(meter, ::testing::EndsWith(R"(]},"error":null})"));

  testing_support::WavContents recorded;
  // The recording may lag behind the meter, so the file is read again until it holds a sample
  // other than zero. If none ever comes, the search below reports it.
  for (int attempt = 0; attempt < 250; ++attempt) {
    std::this_thread::sleep_for(20ms);
    recorded = testing_support::read_wav(wav_path());
    if (std::any_of(recorded.samples.begin(), recorded.samples.end(), [](float s) { return s != 0.0f; })) break;
  }
  ASSERT_EQ(recorded.channels, 2);
  const auto first_sound = std::find_if(recorded.samples.begin(), recorded.samples.end(),
                                        [](float s) { return s != 0.0f; });
  ASSERT_NE(first_sound, recorded.samples.end()) << "the track never played";
  // The iterator counts interleaved samples and `frames_before` counts stereo frames, hence the
  // factor 2: 1,000 silent frames fill samples 0 to 1,999, so sound may start at 2,000.
  EXPECT_GE(static_cast<std::size_t>(first_sound - recorded.samples.begin()), 2 * frames_before);
  // The very first sound is already at full level, so the track starts without a fade.
  EXPECT_FLOAT_EQ(*first_sound, 0.5f);
}

TEST_F(RestServer, ABurstOverManyConnectionsLeavesTheServerAnswering) {
  constexpr int connections = 32;
  constexpr int total = 10000;
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    // Spreads the remainder over the first threads: 10,000 / 32 is 312 with 16 left over, so 16
    // threads send 313 requests and 16 send 312.
    const int count = total / connections + (c < total % connections ? 1 : 0);
    // `count` and `c` are copied because the loop moves on while the thread runs. The counters are
    // shared by reference and outlive the threads, which are joined before the function ends.
    clients.emplace_back([count, c, &answered, &wrong] {
      try {
        Client client;
        for (int i = 0; i < count; ++i) {
          // Alternates the two kinds of request and lets neighbouring threads begin with different
          // ones, so that both run side by side.
          const bool meter = (i + c) % 2 == 0;
          const Response response =
              meter ? client.send(http::verb::get, "/trackMeter", R"({"trackName":"burst.wav"})")
                    : client.post("/engineUpdate", R"({"update":"A","value":0})");
          const bool right = response.status == 200 &&
                             (meter ? response.body.starts_with(R"({"data":null,)")
                                    : response.body == "Engine Updated Successfully");
          (right ? answered : wrong).fetch_add(1);
        }
      } catch (const std::exception&) {
        // An exception leaving a thread would end the whole test program. It counts once, and the
        // requests this thread had left are never sent, so `answered` falls short too.
        wrong.fetch_add(1);
      }
    });
  }
  // The totals are final only after every thread has been joined.
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), total);
  EXPECT_EQ(wrong.load(), 0);

  Client after;
  EXPECT_EQ(after.send(http::verb::get, "/pause").body, "Paused Successfully");
  EXPECT_EQ(after.send(http::verb::get, "/resume").body, "Resumed Successfully");
}

struct CorpusEntry {
  std::filesystem::path file;
  // How many replies to expect at least; empty for the fuzz seeds, which have no expected count
  // and just have to leave the server running.
  std::optional<std::size_t> beast_messages;
  // When true the count must match exactly; otherwise the server may send further replies.
  bool consumed = false;
};

std::vector<CorpusEntry> http_corpus(const std::filesystem::path& root) {
  std::vector<CorpusEntry> entries;
  // A missing index does not fail here: the reads find nothing, the list stays short, and the
  // caller's check on its size reports it.
  std::ifstream index(root / "llhttp" / "raw" / "index.tsv");
  std::string row;
  std::getline(index, row);  // column names
  while (std::getline(index, row)) {
    std::vector<std::string> columns;
    std::stringstream fields(row);
    for (std::string field; std::getline(fields, field, '\t');) columns.push_back(field);
    // The highest column used is number 7, so a row with fewer than eight fields cannot be read.
    if (columns.size() < 8) continue;
    entries.push_back({root / "llhttp" / "raw" / columns[0], std::stoul(columns[6]), columns[7] == "consumed"});
  }
  const auto seeds = root / "beast-fuzz-seeds" / "http_request";
  // Guards the iterator, which would throw on a missing directory.
  if (std::filesystem::is_directory(seeds)) {
    for (const auto& seed : std::filesystem::directory_iterator(seeds)) entries.push_back({seed.path(), {}, false});
  }
  return entries;
}

TEST_F(RestServer, RequestCorporaNeitherCrashNorStopTheServer) {
  SORVANE_TESTDATA_OR_SKIP(root, "http");
  const auto corpus = http_corpus(root);
  ASSERT_GT(corpus.size(), 100u) << "test data missing under " << root.string();
  for (const auto& entry : corpus) {
    const std::string bytes = testing_support::read_text(entry.file);
    RawConnection connection;
    // Stops at the first refused connection, since the entries after it would fail alike; the
    // message says whether the server has ended.
    ASSERT_TRUE(connection.connected()) << "no connection before " << entry.file << ": " << connection.failure()
                                        << (exited() ? " (the server has exited)" : "") << "\n"
                                        << server_->stderr_text();
    connection.send_all(bytes);
    // Many entries may stop in the middle of a request; ending the input keeps the server from
    // waiting for the rest.
    connection.finish_sending();
    const std::string replies = connection.receive_until_closed();
    const std::size_t responses = count_responses(replies);
    if (entry.beast_messages && entry.consumed) {
      EXPECT_EQ(responses, *entry.beast_messages) << entry.file << "\n" << replies;
    } else if (entry.beast_messages) {
      EXPECT_GE(responses, *entry.beast_messages) << entry.file << "\n" << replies;
    }
  }
  // Must be checked before the new client connects, whose constructor would otherwise throw and
  // hide the server's own output.
  ASSERT_FALSE(exited()) << server_->stderr_text();
  Client client;
  EXPECT_EQ(client.send(http::verb::post, "/nothing").status, 404u);
  // A sanitizer build reports what it finds on standard error without always stopping.
  EXPECT_THAT(server_->stderr_text(), Not(HasSubstr("runtime error:")));
  EXPECT_THAT(server_->stderr_text(), Not(HasSubstr("Sanitizer")));
}

TEST_F(RestServer, RefusesHttp11WithoutHostAndBodiesUnderOtherCodings) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;  // a prefix of the reply
    std::string body;         // the reply body, or empty when not checked
    bool handled;             // whether the handler ran (it tells the album is not one)
    bool closes;              // whether the server closes after replying
  };
  const std::string json = R"({"albumDirectory":"/no/such/album"})";
  // One chunk and the closing empty one. The JSON is 35 bytes long, so its size line reads "23" in
  // hexadecimal.
  const std::string chunked_json = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", json.size(), json);
  const std::string host = host_line();
  // A missing Host is refused but the connection stays open, while an unsupported coding closes
  // it, wherever it stands in the list or however many headers carry it. HTTP/1.0 may omit Host
  // and closes after its reply. "identity" leaves Content-Length in charge.
  const std::vector<Case> cases = {
      {"1.1 without Host", "POST /addAlbum HTTP/1.1\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json,
       "HTTP/1.1 400 ", "Bad Request: Host header missing", false, false},
      {"1.0 without Host", "POST /addAlbum HTTP/1.0\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json,
       "HTTP/1.0 200 ", "", true, true},
      {"gzip then chunked", "POST /addAlbum HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_json,
       "HTTP/1.1 400 ", "Bad Request: only the chunked Transfer-Encoding is supported", false, true},
      {"deflate and chunked in two headers",
       "POST /addAlbum HTTP/1.1\r\n" + host + "Transfer-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_json,
       "HTTP/1.1 400 ", "Bad Request: only the chunked Transfer-Encoding is supported", false, true},
      {"chunked then gzip", "POST /addAlbum HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked_json,
       "HTTP/1.1 400 ", "Bad Request: only the chunked Transfer-Encoding is supported", false, true},
      {"chunked alone", "POST /addAlbum HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + chunked_json,
       "HTTP/1.1 200 ", "", true, false},
      {"identity", "POST /addAlbum HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\nContent-Length: " +
                       std::to_string(json.size()) + "\r\n\r\n" + json,
       "HTTP/1.1 200 ", "", true, false},
  };
  for (const auto& c : cases) {
    RawConnection connection;
    ASSERT_TRUE(connection.connected()) << c.name;
    // A second request on the same connection shows whether it stays usable.
    connection.send_all(c.request + "GET /pause HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    // The second request asks for a close, so the read ends by itself in either case, without
    // waiting out its time limit.
    const std::string replies = connection.receive_until_closed();
    EXPECT_THAT(replies, StartsWith(c.status_line)) << c.name << "\n" << replies;
    if (!c.body.empty()) {
      EXPECT_THAT(replies, HasSubstr("\r\n\r\n" + c.body)) << c.name << "\n" << replies;
    }
    // If the first request closes the connection, /pause goes unanswered and there is one reply;
    // otherwise there are two.
    EXPECT_EQ(count_responses(replies), c.closes ? 1u : 2u) << c.name << "\n" << replies;
    // /no/such/album makes the handler answer with this text, so its presence shows that the
    // request got as far as the handler.
    EXPECT_EQ(replies.find("Could not add album: ") != std::string::npos, c.handled) << c.name << "\n" << replies;
  }
}

// The program under a descriptor limit of 256, as a user's shell may set it.
class CappedServer : public ::testing::Test {
 protected:
  // Starts a new server for each test, unlike RestServer, so one test's connections cannot use up
  // the room of the next.
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer runtime holds descriptors of its own";
#else
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs /usr/bin/prlimit";
    // prlimit sets the limit and then runs the given command in its own place. The pair is the
    // soft and the hard limit, so the soft one cannot simply be raised again.
    server_.emplace("/usr/bin/prlimit",
                    std::vector<std::string>{"--nofile=256:256", SORVANE_CLI_PATH, "--serve", "--port", "0"},
                    std::vector<std::string>{"SORVANE_AUDIO_OUTPUT=null", "SORVANE_LOG=sorvane_cli=info",
                                             "SORVANE_LOG_STYLE=never"});
    const auto port = testing_support::wait_for_listening_port(*server_);
    ASSERT_TRUE(port.has_value()) << server_->stdout_text() << server_->stderr_text();
    // Client and RawConnection read this global, so it has to be set before a test opens either.
    server_port = *port;
#endif
  }
  // Optional because a skipped test starts no process; it is destroyed with the fixture after each
  // test.
  std::optional<testing_support::ChildProcess> server_;
};

// True when the peer closed (or reset) the connection.
bool closed(RawConnection& connection) { return connection.receive_until_closed(100ms).empty(); }

TEST_F(CappedServer, IdleConnectionsMakeRoomForNewOnes) {
  EXPECT_TRUE(server_->wait_for_stderr("connections open at once", 5s)) << server_->stderr_text();
  // 192 of 256 descriptors leaves 64 for everything other than connections.
  EXPECT_THAT(server_->stderr_text(), HasSubstr("at most 192 connections open at once"));
  // One connection that has been used, then 400 that send nothing.
  Client used;
  EXPECT_EQ(used.send(http::verb::get, "/pause").body, "Paused Successfully");
  // Held by pointer, since a RawConnection can be neither copied nor moved into a vector. Keeping
  // them all here keeps the 400 sockets open, so the test program needs a descriptor limit above
  // that itself.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 400; ++i) {
    idle.push_back(std::make_unique<RawConnection>());
    // The system can complete a connection before the server accepts it, so this does not yet show
    // that the server has taken it; the replies below do.
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Everyone else still gets in, at once rather than after minutes.
  for (int i = 0; i < 5; ++i) {
    RawConnection late;
    ASSERT_TRUE(late.connected()) << i;
    late.send_all("GET /resume HTTP/1.1\r\n" + host_line() + "Connection: close\r\n\r\n");
    EXPECT_THAT(late.receive_until_closed(20s), ::testing::EndsWith("\r\n\r\nResumed Successfully")) << i;
  }
  // The server never runs out of descriptors, and the oldest idle connections made room: the used
  // one first, then the first of the silent ones.
  EXPECT_THAT(server_->stderr_text(), Not(HasSubstr("accepting a connection failed")));
  EXPECT_TRUE(used.closed_by_server());
  EXPECT_TRUE(closed(*idle.front()));
  // No status means that the process is still running.
  EXPECT_FALSE(server_->wait(0ms).has_value());
}

TEST_F(CappedServer, AConnectionThatSendsNothingIsClosedLongBeforeAUsedOne) {
  RawConnection silent;
  Client used;
  ASSERT_TRUE(silent.connected());
  EXPECT_EQ(used.send(http::verb::get, "/pause").body, "Paused Successfully");
  // The short limit for a connection without a request is seconds, not minutes.
  EXPECT_EQ(silent.receive_until_closed(30s), "");
  // This connection was idle for as long as the read above took, and must still answer on the same
  // socket.
  EXPECT_EQ(used.send(http::verb::get, "/resume").body, "Resumed Successfully");
}

}  // namespace
