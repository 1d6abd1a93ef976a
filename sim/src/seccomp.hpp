#pragma once

// The plumbing under the supervisor: running a program under a seccomp user-notification filter,
// answering the calls it traps, and reaching into the memory of the process that made them. What
// a call means is the supervisor's.

#include <linux/seccomp.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ecc608_sim/error.hpp"

namespace ecc608_sim::seccomp {

// Copies `len` bytes from or to the target's memory at `addr`; false unless all of them went.
bool read_memory(pid_t pid, std::uint64_t addr, void* out, std::size_t len);
bool write_memory(pid_t pid, std::uint64_t addr, const void* in, std::size_t len);

// A NUL-terminated path from the target, read page by page so that a path near the end of a
// mapping is not lost. On failure `error` holds the errno of the read.
std::optional<std::string> read_path(pid_t pid, std::uint64_t addr, int& error);

// The file that the target's descriptor `fd` names ("/dev/pts/3"); empty when it cannot be told.
std::string fd_target(pid_t pid, std::uint64_t fd);

// Our end of the filter: where the trapped calls arrive and are answered.
class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}

  // Completes the call with `val`, or fails it with the errno `error`; `cont` lets it go on to
  // the kernel as it was made instead.
  void respond(const seccomp_notif& req, std::int64_t val, int error, bool cont = false) const;
  // Whether the call still waits for its answer (its process has not died meanwhile).
  bool still_valid(const seccomp_notif& req) const;
  // Installs our descriptor `file` in the calling process as the call's result, and completes
  // the call with it. The descriptor number the process got, or -1.
  int add_fd(const seccomp_notif& req, int file, bool cloexec) const;
  // Hands every trapped call to `handle` until every supervised process is gone or `handle`
  // returns false.
  void serve(const std::function<bool(const seccomp_notif&)>& handle) const;

 private:
  int fd_;
};

// Runs `argv` (argv[0] looked up in PATH) under a filter that traps its opens and ioctls (and its
// writes, `trap_writes`), in it and in every process it starts. `before_serving` runs in this
// process once the target is started and before it goes on; `serve` then answers its trapped
// calls until it returns, with why it stopped early if it did (the target is then killed, and
// that is the result). Returns the target's exit status (128 + signal if it was killed).
std::expected<int, Error> run_trapped(
    const std::vector<std::string>& argv, bool trap_writes,
    const std::function<void()>& before_serving,
    const std::function<std::optional<Error>(const Listener&)>& serve);

}  // namespace ecc608_sim::seccomp
