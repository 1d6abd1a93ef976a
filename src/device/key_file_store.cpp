#include "tarnwick/device/key_file_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/file.h>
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

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& target) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(detail::os_error("write", fmt::format("fd {}", fd), detail::writing(target)));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr std::string_view temporary_prefix = ".tarnwick-tmp-";

// Whether `name` is one of our temporary files: the prefix and mkostemp's six characters.
bool is_temporary_name(std::string_view name) {
  return name.size() == temporary_prefix.size() + 6 && name.starts_with(temporary_prefix);
}

// Removes the temporary files in `dir` that no live writer holds. A writer holds an exclusive
// flock on its temporary file from creation until it is renamed or removed; the lock dies with
// the process, also with one killed by SIGKILL (which no held signal keeps out), so a file whose
// lock can be taken was left by a writer that is gone, and holds a copy of a private key that no
// one will ever rename or remove. Best effort: what cannot be opened, locked or removed is left.
void remove_stale_temporaries(const std::shared_ptr<secure_element::System>& system,
                              const std::string& dir) {
  DIR* const listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  const int dir_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!is_temporary_name(name)) continue;
    const secure_element::OsFile file(
        system,
        ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.is_open()) continue;
    struct stat opened {};
    if (::fstat(file.fd(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
    // Removed only while the name still is the file locked: nothing else takes a name in use.
    struct stat named {};
    if (::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
      continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) {
      trace::line("keyfile", "remove {}/{}: left by a writer that is gone", dir, name);
    }
  }
  ::closedir(listing);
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
  remove_stale_temporaries(system, dir);
  // A name of its own length: the key file's name with more added would not fit beside a name
  // near the file system's limit.
  const std::string pattern =
      (dir == "/" ? std::string("/") : dir + "/") + std::string(temporary_prefix) + "XXXXXX";
  std::string temporary;
  secure_element::OsFile file(system, -1);
  // Locked at once, so that another writer's cleaning knows it for a live one. Between the
  // creation and the lock a cleaner may have taken it for stale and removed it: then the file
  // has no name any more, and a new one is made.
  for (int attempt = 0; attempt < 8 && !file.is_open(); ++attempt) {
    temporary = pattern;
    file = secure_element::OsFile(system, ::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.is_open()) return fail(detail::os_error("create", temporary, detail::writing(path)));
    // A file system without flock leaves the file unlocked: it is then never taken for stale
    // by a cleaner either, as no cleaner can lock it.
    while (::flock(file.fd(), LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st {};
    if (::fstat(file.fd(), &st) == 0 && st.st_nlink == 0) file.reset();
  }
  if (!file.is_open()) {
    errno = EAGAIN;
    return fail(detail::os_error("create", temporary, detail::writing(path)));
  }
  trace::line("keyfile", "create {} for {} -> fd {}", temporary, *target, file.fd());
  // The lock lives as long as an open descriptor of the file: this one keeps it past the close
  // below, until the file has its final name.
  secure_element::OsFile lock(system, ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));

  // From here on every failure removes the temporary file; the target is untouched until rename.
  const auto discard = [&](Error e) {
    file.reset();
    lock.reset();
    ::unlink(temporary.c_str());
    held.release();
    return fail(std::move(e));
  };
  if (::fchmod(file.fd(), 0600) != 0)
    return discard(detail::os_error("chmod 0600", temporary, detail::writing(path)));
  if (auto written = write_all(file.fd(), bytes, path); !written) return discard(written.error());
  trace::line("keyfile", "write {}: {} bytes", temporary, bytes.size());
  if (::fsync(file.fd()) != 0)
    return discard(detail::os_error("fsync", temporary, detail::writing(path)));
  // Closed here rather than when dropped: a failed close may mean the bytes never arrived.
  if (::close(file.release()) != 0)
    return discard(detail::os_error("close", temporary, detail::writing(path)));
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
    return discard(detail::os_error("rename", temporary, detail::writing(path)));
  trace::line("keyfile", "rename {} -> {}", temporary, *target);
  lock.reset();

  // The new name must survive a power cut too (signals stay held until it has).
  const secure_element::OsFile directory(system,
                                         ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.is_open())
    return fail(detail::os_error("open directory", dir, detail::writing(path)));
  if (::fsync(directory.fd()) != 0)
    return fail(detail::os_error("fsync directory", dir, detail::writing(path)));
  trace::line("keyfile", "fsync directory {}", dir);
  return {};
}

}  // namespace tarnwick::file
