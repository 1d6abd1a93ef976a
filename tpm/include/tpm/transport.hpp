#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tpm/commands.hpp"
#include "tpm/error.hpp"
#include "tpm/system.hpp"

namespace tpm {

// Held while a sequence of commands must not interleave with another process's (create, load,
// make persistent); released when dropped.
class SequenceLock {
 public:
  SequenceLock(std::shared_ptr<System> system, int fd, Fd own_file)
      : system_(std::move(system)), fd_(fd), own_file_(std::move(own_file)) {}
  SequenceLock(SequenceLock&& other) noexcept
      : system_(std::move(other.system_)),
        fd_(std::exchange(other.fd_, -1)),
        own_file_(std::move(other.own_file_)) {}
  SequenceLock& operator=(SequenceLock&&) = delete;
  SequenceLock(const SequenceLock&) = delete;
  SequenceLock& operator=(const SequenceLock&) = delete;
  ~SequenceLock() {
    if (fd_ >= 0 && system_) system_->unlock(fd_);
  }

 private:
  std::shared_ptr<System> system_;
  int fd_;
  Fd own_file_;  // the lock file beside a socket; closing it drops its lock too
};

// One command out, one response back, over a kernel node or a Unix socket that carries the raw
// command stream (a simulator). Neither has a session with the TPM: every command stands alone.
class Transport {
 public:
  // How long a connect waits while the socket's queue is full: as long as a command may take.
  static constexpr std::chrono::milliseconds connect_wait{std::chrono::seconds(10)};

  // /dev/tpmrm0 or /dev/tpm0. Never gets a Startup: the firmware and the kernel sent it. A path
  // that is no character device is NotADevice, before anything is written to it.
  static Result<Transport> open_node(const std::string& path, std::shared_ptr<System> system);
  // A simulator's socket, already started (swtpm --flags startup-clear). While another client
  // holds its one connection and its queue is full, connecting is tried again for `wait`, then
  // given up with ConnectionsFull.
  static Result<Transport> connect_socket(const std::string& path, std::shared_ptr<System> system,
                                          std::chrono::milliseconds wait = connect_wait);

  // Sends `command` and returns the response with a well-formed header, whatever its code. While
  // the TPM answers RETRY, YIELDED or TESTING the command goes again, until `deadline`. After a
  // timeout the connection may still owe the late response: open a new one.
  Result<Response> exchange(const Command& command,
                            std::chrono::steady_clock::time_point deadline);

  // Takes the lock for a sequence, waiting at most `wait` for another process to drop it: flock
  // on the node; for a socket, which cannot be locked usefully, on `<socket>.lock` beside it.
  // While it waits for a socket's lock its connection is closed, and opened again after.
  Result<SequenceLock> lock(std::chrono::milliseconds wait);

  const std::string& path() const { return path_; }
  bool kernel_node() const { return kernel_node_; }
  // /dev/tpmrmN: the kernel's resource manager keeps other processes' objects out of sight.
  bool resource_managed() const;
  System& system() const { return *system_; }

 private:
  Transport(std::string path, std::shared_ptr<System> system, Fd fd, bool kernel_node)
      : path_(std::move(path)), system_(std::move(system)), fd_(std::move(fd)),
        kernel_node_(kernel_node) {}
  Result<void> send(const Command& command);
  // Connects a socket again after lock() let its connection go.
  Result<void> reconnect();
  // connect_socket() of the system, again while the queue is full, until `wait` has passed.
  static Result<Fd> connect_within(const std::string& path, const std::shared_ptr<System>& system,
                                   std::chrono::milliseconds wait);
  Result<Botan::secure_vector<std::uint8_t>> receive(
      const Command& command, std::chrono::steady_clock::time_point deadline);

  std::string path_;
  std::shared_ptr<System> system_;
  Fd fd_;
  bool kernel_node_;
};

}  // namespace tpm
