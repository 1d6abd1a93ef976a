#include "tarnwick/device/file.hpp"

#include <botan/system_rng.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <hex/hex.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <secure_element/system.hpp>
#include <string_view>
#include <trace/trace.hpp>
#include <utility>

#include "os_error.hpp"
#include "tarnwick/device/bare_device_text.hpp"
#include "tarnwick/device/key_file_store.hpp"

namespace tarnwick::file {

namespace {

constexpr std::string_view hello_world = "hello world";

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Error too_long(const std::string& path) {
  return Error(Error::Kind::BadKeyFile,
               fmt::format("key file \"{}\" is longer than {} bytes, too long for a key", path,
                           max_key_file_size));
}

// Opens an existing key file for reading, refusing anything but a regular file. O_NONBLOCK
// keeps a FIFO without a writer from hanging the open; the type is decided on the open file, so
// that nothing swapped in after the check is read.
Result<secure_element::OsFile> open_key_file(const std::string& path) {
  if (auto ok = check_key_file(path); !ok) return fail(ok.error());
  // Fetched first: its first use may run system calls, and errno must stay the open's.
  const auto system = secure_element::linux_system();
  secure_element::OsFile file(system,
                              ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.is_open()) return fail(detail::os_error("open", path, detail::reading(path)));
  trace::line("keyfile", "open {} for reading -> fd {}", path, file.fd());
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0)
    return fail(detail::os_error("fstat", path, detail::reading(path)));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path, st.st_mode));
  if (st.st_size > static_cast<off_t>(max_key_file_size)) return fail(too_long(path));
  return file;
}

// The whole file, which must not be longer than a key file can be: reading stops one byte past
// the limit, however much the file holds.
Result<Botan::secure_vector<std::uint8_t>> read_file(const std::string& path) {
  const auto file = open_key_file(path);
  if (!file) return fail(file.error());
  Botan::secure_vector<std::uint8_t> bytes(max_key_file_size + 1);
  std::size_t size = 0;
  while (size < bytes.size()) {
    const ssize_t n = ::read(file->fd(), bytes.data() + size, bytes.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(detail::os_error("read", path, detail::reading(path)));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > max_key_file_size) return fail(too_long(path));
  bytes.resize(size);  // the whole buffer is wiped when it is released
  trace::line("keyfile", "read {}: {} bytes", path, size);
  return bytes;
}

// The empty path names no file: the operating system's answer for it, caused by `doing`, is given
// without asking it, followed by the device text most likely meant.
Error empty_path(std::string doing, std::string_view text) {
  const Error missing = Error::from_errno(ENOENT, Error::Kind::BadKeyFile);
  return with_likely_meant(
      Error(missing.kind(), missing.message(), Error(missing.kind(), std::move(doing))), text);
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
  return mismatch_outcome(hex::encode(*a), hex::encode(*b));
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
  const char* kind_name = "ecdh";
  if (kind == Kind::MinerKey) kind_name = "miner_key";
  if (kind == Kind::Sign) kind_name = "sign";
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
  return fail(Error::Kind::Internal, "unknown key-file test");
}

Result<keys::Keypair> load_keypair(const std::string& path) {
  const auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  auto keypair = keys::Keypair::try_from(*bytes);
  if (!keypair) return fail(Error::from(keypair.error()));
  return std::move(*keypair);
}

Result<keys::Keypair> Device::get_keypair(bool create) const {
  auto stored = get_stored_keypair(create);
  if (!stored) return fail(stored.error());
  return std::move(stored->keypair);
}

Result<StoredKeypair> Device::get_stored_keypair(bool create) const {
  // Nothing to write: a temporary file would be made in the working directory first.
  if (path.empty()) return fail(empty_path(detail::writing(path), text));
  if (auto ok = check_key_file(path); !ok) return fail(ok.error());
  struct stat st {};
  const bool make = create || ::stat(path.c_str(), &st) != 0;
  if (make) {
    if (before_change) {
      if (auto ok = before_change(); !ok) return fail(ok.error());
    }
    const auto keypair = keys::Keypair::generate(keys::KeyTag{});
    const auto bytes = keypair.to_vec();
    if (auto stored = store_key_file(path, bytes); !stored) return fail(stored.error());
  }
  auto keypair = load_keypair(path);
  if (!keypair) return fail(keypair.error());
  return StoredKeypair{std::move(*keypair), make};
}

Result<keys::Keypair> Device::get_existing_keypair() const {
  if (path.empty()) return fail(empty_path(detail::reading(path), text));
  return load_keypair(path);
}

Result<Info> Device::get_info() const {
  const auto stored = get_stored_keypair(false);
  if (!stored) return fail(stored.error());
  const auto& keypair = stored->keypair;
  std::optional<keys::PublicKey> made;
  if (stored->made) made = keypair.public_key();
  return Info{std::string(keys::to_string(keypair.key_tag().key_type)), path, std::move(made)};
}

Result<Status> Device::get_status() const {
  if (path.empty()) return fail(names_no_key_file(text));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Status{};
  const auto keypair = load_keypair(path);
  if (!keypair) return fail(keypair.error());
  return Status{keypair->public_key(), std::string(keys::to_string(keypair->key_tag().key_type))};
}

Config Device::get_config() const {
  return Config{path};
}

std::vector<Test> Device::get_tests() const {
  return {Test{Test::Kind::MinerKey, path}, Test{Test::Kind::Sign, path},
          Test{Test::Kind::Ecdh, path}};
}

}  // namespace tarnwick::file
