/*
 * Runs a JACK server with the dummy driver for tests and measures what another client plays into
 * it. enter_private_dev_shm can first give the caller a /dev/shm of its own. JackServer starts the
 * server under a fresh name and waits until a client can connect. JackCapture joins that server by
 * name, connects to the other client's output ports and counts frames in its process callback,
 * while the test thread polls the counts through atomics.
 */
#include "testing/jack.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace testing_support {
namespace {

using namespace std::chrono_literals;

std::string next_name() {
  static std::atomic<int> counter{0};
  return fmt::format("sorvane-test-{}-{}", ::getpid(), counter.fetch_add(1));
}

jack_client_t* open_client(const std::string& server, const char* client_name) {
  // JackServerName makes jack_client_open read the extra argument as the server's name, and
  // JackNoStartServer keeps it from launching a server when none answers.
  jack_status_t status{};
  return jack_client_open(client_name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                          server.c_str());
}

void quiet(const char*) {}

std::expected<void, std::string> mount_private_dev_shm() {
  // Must come before the tmpfs mount: on a shared mount the new /dev/shm would spread to the
  // namespace this one was copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::unexpected(fmt::format("making the mounts private: {}", std::strerror(errno)));
  }
  if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return std::unexpected(fmt::format("mounting a tmpfs on /dev/shm: {}", std::strerror(errno)));
  }
  return {};
}

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // Flushing sends the buffered text to the kernel now, so a refused write to /proc shows in the
  // result.
  return static_cast<bool>(out.flush());
}

std::expected<void, std::string> enter_once() {
  if (::unshare(CLONE_NEWNS) == 0) return mount_private_dev_shm();
  const std::string privileged = std::strerror(errno);
  // Without the privilege: a user namespace of our own, in which we are root over our own mounts.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return std::unexpected(fmt::format("no private /dev/shm for the JACK tests: unshare(CLONE_NEWNS): {}; "
                                       "unshare(CLONE_NEWUSER | CLONE_NEWNS): {}",
                                       privileged, std::strerror(errno)));
  }
  (void)write_file("/proc/self/setgroups", "deny");
  // An unprivileged process may write gid_map only after setgroups is denied. The ids map to
  // themselves, as in "1000 1000 1", using the values read before unshare, since unmapped ids read
  // differently inside the new namespace.
  if (!write_file("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
      !write_file("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid))) {
    return std::unexpected(std::string("no private /dev/shm for the JACK tests: cannot map the user namespace's ids"));
  }
  return mount_private_dev_shm();
}

}  // namespace

// A second round would hide the first tmpfs under another, so the work runs once and later calls
// get the stored result, failure included. Call it before starting threads: unshare acts on the
// calling thread, and a new user namespace is refused to a process with several threads.
std::expected<void, std::string> enter_private_dev_shm() {
  static std::once_flag once;
  static std::expected<void, std::string> result;
  std::call_once(once, [] { result = enter_once(); });
  return result;
}

std::vector<std::string> dev_shm_entries() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Options after "-d dummy" go to the driver, the earlier ones to the server. ready_ turns true
// when a probe client gets in; after ten seconds or an early exit the constructor returns without
// setting it.
JackServer::JackServer(int rate) : name_(next_name()) {
  // libjack's own complaints while the server is not up yet would only clutter the test output.
  jack_set_error_function(&quiet);
  jack_set_info_function(&quiet);
  // Not real-time: a test machine or container need not grant the privilege.
  process_.emplace(SORVANE_JACKD,
                   std::vector<std::string>{"--no-realtime", "-n", name_, "-d", "dummy", "-r", std::to_string(rate),
                                            "-p", "1024"});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && !process_->wait(0ms).has_value()) {
    if (jack_client_t* probe = open_client(name_, "probe")) {
      jack_client_close(probe);
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

JackServer::~JackServer() {
  if (process_ && !process_->wait(0ms).has_value()) process_->kill(SIGTERM);
}

void JackServer::kill_hard() {
  if (process_ && !process_->wait(0ms).has_value()) process_->kill(SIGKILL);
}

std::string JackServer::unused_name() { return next_name() + "-absent"; }

JackCapture::JackCapture(const JackServer& server, float value) : value_(value) {
  client_ = open_client(server.name(), "capture");
  if (client_ == nullptr) return;
  for (const char* name : {"in_0", "in_1"}) {
    inputs_.push_back(jack_port_register(client_, name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
  }
  // The ports and the callback must be in place before jack_activate, since process reads inputs_
  // from JACK's own thread with no lock.
  jack_set_process_callback(client_, &JackCapture::process, this);
  if (jack_activate(client_) != 0) {
    jack_client_close(client_);
    // A null client_ marks the capture unusable and keeps the destructor from closing it again.
    client_ = nullptr;
  }
}

JackCapture::~JackCapture() {
  if (client_ != nullptr) {
    jack_deactivate(client_);
    jack_client_close(client_);
  }
}

bool JackCapture::connect_to(const std::string& source_client, std::chrono::milliseconds timeout) {
  if (client_ == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::size_t channel = 0; channel < inputs_.size(); ++channel) {
    const std::string source = fmt::format("{}:out_{}", source_client, channel);
    while (jack_port_by_name(client_, source.c_str()) == nullptr) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    if (jack_connect(client_, source.c_str(), jack_port_name(inputs_[channel])) != 0) return false;
  }
  return true;
}

bool JackCapture::wait_for_value_frames(std::size_t frames, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (value_frames_.load() < frames) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int JackCapture::process(jack_nframes_t frames, void* self) noexcept {
  auto* capture = static_cast<JackCapture*>(self);
  const auto* left = static_cast<const float*>(jack_port_get_buffer(capture->inputs_[0], frames));
  const auto* right = static_cast<const float*>(jack_port_get_buffer(capture->inputs_[1], frames));
  std::size_t nonsilent = 0;
  std::size_t matching = 0;
  for (jack_nframes_t k = 0; k < frames; ++k) {
    // With a value of 0.5, a frame of 0.5 and 0 is nonsilent but does not match. The exact
    // comparison suits a constant signal that arrives unchanged.
    if (left[k] != 0.0f || right[k] != 0.0f) ++nonsilent;
    if (left[k] == capture->value_ && right[k] == capture->value_) ++matching;
  }
  // The local sums are added once a block, and nothing here locks or allocates, as JACK's process
  // thread must not be held up.
  capture->frames_.fetch_add(frames);
  capture->nonsilent_frames_.fetch_add(nonsilent);
  capture->value_frames_.fetch_add(matching);
  return 0;
}

}  // namespace testing_support
