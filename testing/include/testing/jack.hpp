#pragma once
// A JACK server of a test's own (the dummy driver, no sound card, a name no other run uses), and a
// JACK client that records what another client's output ports play, for tests of the PortAudio
// output through JACK.
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "testing/process.hpp"

namespace testing_support {

// Moves this process into a mount namespace of its own with an empty tmpfs on /dev/shm, where JACK
// keeps its shared memory, semaphores, sockets and metadata database: no earlier run, crash or
// other server on the machine can change what the tests see, and everything is gone when the
// last process of the namespace ends. Needs CAP_SYS_ADMIN (root in CI) or unprivileged user
// namespaces (then only while the process has one thread). Once per process; later calls return
// the first result. The error says why it was not possible, for the tests to skip with.
std::expected<void, std::string> enter_private_dev_shm();

// Files in the current /dev/shm (for tests that check what JACK left behind).
std::vector<std::string> dev_shm_entries();

class JackServer {
 public:
  // Starts `jackd` with the dummy driver at `rate` under a new name; check `ready()`.
  explicit JackServer(int rate = 48000);
  // Stops the server and waits for it, so that it leaves nothing behind.
  ~JackServer();
  // Ends the server with SIGKILL, as a crash would: its state stays in /dev/shm.
  void kill_hard();
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  // Whether a client could connect before the deadline.
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  // "JACK_DEFAULT_SERVER=<name>", for the programs that are to use this server.
  std::string environment() const { return "JACK_DEFAULT_SERVER=" + name_; }
  std::string log() const { return process_ ? process_->stdout_text() + process_->stderr_text() : std::string(); }

  // A server name that no running server has, for tests of a missing server.
  static std::string unused_name();

 private:
  std::string name_;
  std::optional<ChildProcess> process_;
  bool ready_ = false;
};

// Two input ports connected to `source_client`'s first two output ports once they exist.
class JackCapture {
 public:
  // `value`: the sample value whose frames (both channels exactly equal to it) are counted.
  JackCapture(const JackServer& server, float value);
  ~JackCapture();
  JackCapture(const JackCapture&) = delete;
  JackCapture& operator=(const JackCapture&) = delete;

  bool opened() const { return client_ != nullptr; }
  // Connects to "<source_client>:out_0" and "out_1" as soon as they appear; false at the deadline.
  bool connect_to(const std::string& source_client, std::chrono::milliseconds timeout);
  // Waits until `frames` frames of the value have been heard; false at the deadline.
  bool wait_for_value_frames(std::size_t frames, std::chrono::milliseconds timeout) const;

  std::size_t frames() const { return frames_.load(); }
  std::size_t nonsilent_frames() const { return nonsilent_frames_.load(); }
  std::size_t value_frames() const { return value_frames_.load(); }

 private:
  static int process(jack_nframes_t frames, void* self) noexcept;

  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> inputs_;
  float value_ = 0.0f;
  std::atomic<std::size_t> frames_{0};
  std::atomic<std::size_t> nonsilent_frames_{0};
  std::atomic<std::size_t> value_frames_{0};
};

}  // namespace testing_support
