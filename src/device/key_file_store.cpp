#include "tarnwick/device/key_file_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <secure_element/system.hpp>
#include <trace/trace.hpp>

#include "os_error.hpp"
#include "tarnwick/device/key_file_path.hpp"

namespace tarnwick::file {

namespace {

// Holds back every signal that can be held while a temporary file with a private key exists, so
// that an interrupt or termination cannot end the process between its creation and its rename
// or removal. Whatever arrived meanwhile is delivered when the hold ends, with the old or the new
// key file in place.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~SignalsHeld() { release(); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

  void release() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    held_ = false;
  }

 private:
  sigset_t previous_{};
  bool held_ = true;
};

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(detail::os_error("write", fmt::format("fd {}", fd)));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> store_key_file(const std::string& path, std::span<const std::uint8_t> bytes,
                            const BeforeReplace& before_replace) {
  if (auto ok = check_key_file(path); !ok) return fail(ok.error());
  const auto target = final_target(path);
  if (!target) return fail(target.error());
  const std::string dir = split_directory(*target).first;

  // Fetched first: its first use may run system calls, and errno must stay the failed call's.
  const auto system = secure_element::linux_system();
  SignalsHeld held;
  // A name of its own length: the key file's name with more added would not fit beside a name
  // near the file system's limit.
  std::string temporary = (dir == "/" ? std::string("/") : dir + "/") + ".tarnwick-tmp-XXXXXX";
  secure_element::OsFile file(system, ::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.is_open()) return fail(detail::os_error("create", temporary));
  trace::line("keyfile", "create {} for {} -> fd {}", temporary, *target, file.fd());

  // From here on every failure removes the temporary file; the target is untouched until rename.
  const auto discard = [&](Error e) {
    file.reset();
    ::unlink(temporary.c_str());
    held.release();
    return fail(std::move(e));
  };
  if (::fchmod(file.fd(), 0600) != 0) return discard(detail::os_error("chmod 0600", temporary));
  if (auto written = write_all(file.fd(), bytes); !written) return discard(written.error());
  trace::line("keyfile", "write {}: {} bytes", temporary, bytes.size());
  if (::fsync(file.fd()) != 0) return discard(detail::os_error("fsync", temporary));
  // Closed here rather than when dropped: a failed close may mean the bytes never arrived.
  if (::close(file.release()) != 0) return discard(detail::os_error("close", temporary));
  trace::line("keyfile", "fsync and close {}", temporary);
  if (before_replace) {
    if (auto ok = before_replace(temporary); !ok) return discard(ok.error());
  }
  // Something other than a regular file may have taken the name since the check; it is never
  // replaced.
  struct stat st {};
  if (::lstat(target->c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return discard(not_regular(path, st.st_mode));
  if (::rename(temporary.c_str(), target->c_str()) != 0)
    return discard(detail::os_error("rename", temporary));
  trace::line("keyfile", "rename {} -> {}", temporary, *target);

  // The new name must survive a power cut too (signals stay held until it has).
  const secure_element::OsFile directory(system,
                                         ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.is_open()) return fail(detail::os_error("open directory", dir));
  if (::fsync(directory.fd()) != 0) return fail(detail::os_error("fsync directory", dir));
  trace::line("keyfile", "fsync directory {}", dir);
  return {};
}

}  // namespace tarnwick::file
