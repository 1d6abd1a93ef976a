#include "tarnwick/device/file.hpp"

#include <botan/system_rng.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <trace/trace.hpp>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "tarnwick/fd.hpp"

namespace tarnwick::file {

namespace {

constexpr std::string_view hello_world = "hello world";

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The failed call on a key file, traced with its errno, as the error to return.
Error os_error(std::string_view call, const std::string& path) {
  const int failure = errno;
  trace::line("keyfile", "{} {} -> {}", call, path,
              trace::Errno{{failure, std::system_category()}});
  return Error::from_errno(failure);
}

// What a file-system object is, for a refusal that names it.
std::string_view kind_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return {};
}

Error not_regular(const std::string& path, mode_t mode) {
  const std::string_view kind = kind_name(mode);
  return Error(kind.empty() ? fmt::format("key file \"{}\" is not a regular file", path)
                            : fmt::format("key file \"{}\" is {}, not a regular file", path, kind));
}

// Only the system makes nodes in /dev: a key file there is a slip for the chip's URL, and
// writing one would hide the missing device node behind a software key.
Error in_dev(const std::string& path, std::string_view name) {
  return Error(fmt::format(
      "key file \"{}\" is in /dev, which holds device nodes, not key files; for a secure "
      "element on /dev/{} use ecc://{}",
      path, name, name));
}

Error too_long(const std::string& path) {
  return Error(fmt::format("key file \"{}\" is longer than {} bytes, too long for a key", path,
                           max_key_file_size));
}

// The name of `path` when it names an entry directly in /dev, read from the text alone ("."
// and ".." are resolved as written, repeated slashes count as one).
std::optional<std::string> name_in_dev(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.size() != 2 || parts[0] != "dev") return std::nullopt;
  return std::string(parts[1]);
}

std::pair<std::string, std::string> split_directory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Follows symbolic links from `path` to the file they finally name (which need not exist).
Result<std::string> final_target(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(os_error("readlink", path));
    target.resize(static_cast<std::size_t>(n));
    if (!target.empty() && target.front() != '/') {
      const auto slash = path.rfind('/');
      target = (slash == std::string::npos ? std::string{} : path.substr(0, slash + 1)) + target;
    }
    path = std::move(target);
  }
  return fail(Error::from_errno(ELOOP));
}

// Opens an existing key file for reading, refusing anything but a regular file. O_NONBLOCK
// keeps a FIFO without a writer from hanging the open; the type is decided on the open file, so
// that nothing swapped in after the check is read.
Result<Fd> open_key_file(const std::string& path) {
  if (auto ok = check_key_file(path); !ok) return fail(ok.error());
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(os_error("open", path));
  trace::line("keyfile", "open {} for reading -> fd {}", path, fd.get());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error("fstat", path));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path, st.st_mode));
  if (st.st_size > static_cast<off_t>(max_key_file_size)) return fail(too_long(path));
  return fd;
}

// The whole file, which must not be longer than a key file can be: reading stops one byte past
// the limit, however much the file holds.
Result<Botan::secure_vector<std::uint8_t>> read_file(const std::string& path) {
  auto fd = open_key_file(path);
  if (!fd) return fail(fd.error());
  Botan::secure_vector<std::uint8_t> bytes(max_key_file_size + 1);
  std::size_t size = 0;
  while (size < bytes.size()) {
    const ssize_t n = ::read(fd->get(), bytes.data() + size, bytes.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("read", path));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > max_key_file_size) return fail(too_long(path));
  bytes.resize(size);  // the whole buffer is wiped when it is released
  trace::line("keyfile", "read {}: {} bytes", path, size);
  return bytes;
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write", fmt::format("fd {}", fd)));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Result<TestOutcome> run_sign(const keys::Keypair& keypair) {
  const auto signature = keypair.sign(as_bytes(hello_world));
  if (!signature) return fail(Error::from(signature.error()));
  if (auto ok = keypair.public_key().verify(as_bytes(hello_world), *signature); !ok)
    return fail(Error::from(ok.error()));
  return pass("ok");
}

Result<TestOutcome> run_ecdh(const keys::Keypair& keypair) {
  Botan::System_RNG rng;
  const auto peer = keys::ecc_compact::Keypair::generate(keypair.key_tag().network, rng);
  auto a = keypair.ecdh(peer.public_key());
  if (!a) return fail(Error::from(a.error()));
  auto b = peer.ecdh(keypair.public_key());
  if (!b) return fail(Error::from(b.error()));
  // Both secrets are secure_vectors: wiped when they go out of scope.
  if (*a == *b) return pass("ok");
  return expected(to_hex(*a), to_hex(*b));
}

}  // namespace

Result<json::Record> to_record(const Info& info) {
  auto path = json::path_value(info.path);
  if (!path) return fail(path.error());
  json::Record record = json::Record::object();
  record["type"] = info.type;
  record["path"] = std::move(*path);
  return record;
}

Result<json::Record> to_record(const Config& config) {
  auto path = json::path_value(config.path);
  if (!path) return fail(path.error());
  json::Record record = json::Record::object();
  record["path"] = std::move(*path);
  return record;
}

std::string Test::name() const {
  const char* kind_name = kind == Kind::MinerKey ? "miner_key"
                          : kind == Kind::Sign   ? "sign"
                                                 : "ecdh";
  return fmt::format("{}({})", kind_name, json::lossy_utf8(path));
}

Result<TestOutcome> Test::run() const {
  const auto keypair = load_keypair(path);
  if (!keypair) return fail(keypair.error());
  switch (kind) {
    case Kind::MinerKey:
      return pass(keypair->public_key());
    case Kind::Sign:
      return run_sign(*keypair);
    case Kind::Ecdh:
      return run_ecdh(*keypair);
  }
  return fail("unknown key-file test");
}

Result<keys::Keypair> load_keypair(const std::string& path) {
  const auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  auto keypair = keys::Keypair::try_from(*bytes);
  if (!keypair) return fail(Error::from(keypair.error()));
  return std::move(*keypair);
}

Result<keys::Keypair> Device::get_keypair(bool create) const {
  if (auto ok = check_key_file(path); !ok) return fail(ok.error());
  struct stat st {};
  if (create || ::stat(path.c_str(), &st) != 0) {
    const auto keypair = keys::Keypair::generate(keys::KeyTag{});
    const auto bytes = keypair.to_vec();
    if (auto stored = store_key_file(path, bytes); !stored) return fail(stored.error());
  }
  return load_keypair(path);
}

Result<Info> Device::get_info() const {
  const auto keypair = get_keypair(false);
  if (!keypair) return fail(keypair.error());
  return Info{std::string(keys::to_string(keypair->key_tag().key_type)), path};
}

Config Device::get_config() const {
  return Config{path};
}

std::vector<Test> Device::get_tests() const {
  return {Test{Test::Kind::MinerKey, path}, Test{Test::Kind::Sign, path},
          Test{Test::Kind::Ecdh, path}};
}

Result<void> check_key_file(const std::string& path) {
  if (const auto name = name_in_dev(path)) return fail(in_dev(path, *name));
  // Where the bytes would finally go: through any symbolic links, and with the directory's own
  // links resolved, so that no detour ends in /dev either.
  const auto target = final_target(path);
  if (!target) return {};  // the operation itself reports the link's fault
  const auto [dir, base] = split_directory(*target);
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    const bool dev = std::string_view(real) == "/dev";
    std::free(real);
    if (dev) return fail(in_dev(path, base));
  }
  struct stat st {};
  if (::lstat(target->c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(not_regular(path, st.st_mode));
  return {};
}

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

}  // namespace

Result<void> store_key_file(const std::string& path, std::span<const std::uint8_t> bytes,
                            const BeforeReplace& before_replace) {
  if (auto ok = check_key_file(path); !ok) return fail(ok.error());
  const auto target = final_target(path);
  if (!target) return fail(target.error());
  const std::string dir = split_directory(*target).first;

  SignalsHeld held;
  // A name of its own length: the key file's name with more added would not fit beside a name
  // near the file system's limit.
  std::string temporary = (dir == "/" ? std::string("/") : dir + "/") + ".tarnwick-tmp-XXXXXX";
  Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return fail(os_error("create", temporary));
  trace::line("keyfile", "create {} for {} -> fd {}", temporary, *target, fd.get());

  // From here on every failure removes the temporary file; the target is untouched until rename.
  const auto discard = [&](Error e) {
    fd.reset();
    ::unlink(temporary.c_str());
    held.release();
    return fail(std::move(e));
  };
  if (::fchmod(fd.get(), 0600) != 0) return discard(os_error("chmod 0600", temporary));
  if (auto written = write_all(fd.get(), bytes); !written) return discard(written.error());
  trace::line("keyfile", "write {}: {} bytes", temporary, bytes.size());
  if (::fsync(fd.get()) != 0) return discard(os_error("fsync", temporary));
  if (::close(fd.release()) != 0) return discard(os_error("close", temporary));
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
    return discard(os_error("rename", temporary));
  trace::line("keyfile", "rename {} -> {}", temporary, *target);

  // The new name must survive a power cut too (signals stay held until it has).
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return fail(os_error("open directory", dir));
  if (::fsync(dir_fd.get()) != 0) return fail(os_error("fsync directory", dir));
  trace::line("keyfile", "fsync directory {}", dir);
  return {};
}

}  // namespace tarnwick::file
