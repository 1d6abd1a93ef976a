#include "tarnwick/device/file.hpp"

#include <botan/system_rng.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <trace/trace.hpp>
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

Result<Botan::secure_vector<std::uint8_t>> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error("open", path));
  trace::line("keyfile", "open {} for reading -> fd {}", path, fd.get());
  Botan::secure_vector<std::uint8_t> bytes;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error e = os_error("read", path);
      Botan::secure_scrub_memory(buffer, sizeof buffer);
      return fail(e);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  Botan::secure_scrub_memory(buffer, sizeof buffer);
  trace::line("keyfile", "read {}: {} bytes", path, bytes.size());
  return bytes;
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

Result<void> store_key_file(const std::string& path, std::span<const std::uint8_t> bytes,
                            const BeforeReplace& before_replace) {
  const auto target = final_target(path);
  if (!target) return fail(target.error());
  const auto slash = target->rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : target->substr(0, slash);
  const std::string base = slash == std::string::npos ? *target : target->substr(slash + 1);

  std::string temporary = (dir == "/" ? std::string("/") : dir + "/") + "." + base + ".tmp-XXXXXX";
  Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return fail(os_error("create", temporary));
  trace::line("keyfile", "create {} for {} -> fd {}", temporary, *target, fd.get());

  // From here on every failure removes the temporary file; the target is untouched until rename.
  const auto discard = [&](Error e) {
    fd.reset();
    ::unlink(temporary.c_str());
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
  if (::rename(temporary.c_str(), target->c_str()) != 0)
    return discard(os_error("rename", temporary));
  trace::line("keyfile", "rename {} -> {}", temporary, *target);

  // The new name must survive a power cut too.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return fail(os_error("open directory", dir));
  if (::fsync(dir_fd.get()) != 0) return fail(os_error("fsync directory", dir));
  trace::line("keyfile", "fsync directory {}", dir);
  return {};
}

}  // namespace tarnwick::file
