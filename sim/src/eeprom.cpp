/*
 * Lays out the chip's memory zones and keeps an image of them on disk. The accessors decode
 * configuration words from pairs of bytes, low byte first, and blank_eeprom builds the image of a
 * new chip. serialize fixes the file's field order, which load_eeprom walks in the same order, so
 * the two and serialized_size have to change together. StateLock keeps a second simulator off the
 * same state path by means of a lock file beside it, held for as long as the object lives.
 */
#include "ecc608_sim/eeprom.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace ecc608_sim {

// Reads errno, so call it before any other system call, close included, can change it.
Error errno_error(const std::string& what) { return Error(what, std::strerror(errno)); }

// The whole zone comes to 8 * 36 + 416 + 7 * 72 = 1208 bytes.
std::size_t slot_size(std::size_t slot) {
  if (slot < 8) return 36;
  if (slot == 8) return 416;
  return 72;
}

// Sums the slots before this one: slot 9 starts at 8 * 36 + 416 = 704. Passing slot_count gives
// the size of the zone, which data_zone_size relies on.
std::size_t slot_offset(std::size_t slot) {
  std::size_t offset = 0;
  for (std::size_t s = 0; s < slot; ++s) offset += slot_size(s);
  return offset;
}

std::size_t data_zone_size() { return slot_offset(slot_count); }

// The serial number lies in two pieces, with the four revision bytes at 4-7 between them.
std::array<std::uint8_t, 9> Eeprom::serial() const {
  return {config[0], config[1], config[2],  config[3], config[8],
          config[9], config[10], config[11], config[12]};
}

// No range check here: slot must be below 16. Slot 2 is read from bytes 24 and 25; 0x85 and 0x20
// there give 0x2085.
std::uint16_t Eeprom::slot_config(std::size_t slot) const {
  return static_cast<std::uint16_t>(config[20 + 2 * slot] | config[21 + 2 * slot] << 8);
}

std::uint16_t Eeprom::key_config(std::size_t slot) const {
  return static_cast<std::uint16_t>(config[96 + 2 * slot] | config[97 + 2 * slot] << 8);
}

// A cleared bit means locked. Starting from 0xFFFF, Chip::lock on slot 3 leaves 0xFFF7, and
// shifting that right by 3 gives a low bit of 0.
bool Eeprom::slot_locked(std::size_t slot) const {
  const unsigned bits = config[88] | config[89] << 8;
  return ((bits >> slot) & 1U) == 0;
}

Eeprom blank_eeprom(std::span<const std::uint8_t, 9> serial,
                    std::span<const std::uint8_t, 4> revision, bool i2c) {
  Eeprom e;
  auto& c = e.config;
  for (int i = 0; i < 4; ++i) c[i] = serial[i];
  for (int i = 0; i < 4; ++i) c[4 + i] = revision[i];
  for (int i = 0; i < 5; ++i) c[8 + i] = serial[4 + i];
  c[13] = 0x01;             // AES enabled
  c[14] = i2c ? 0x01 : 0x00;
  c[16] = 0xC0;             // bus address 0x60
  // Slots 0-7: P-256 private keys for external signatures and ECDH, GenKey allowed after the data
  // lock. Slots 8-15: plain data.
  for (int s = 0; s < 16; ++s) {
    const bool key = s < 8;
    // Together 0x2085: bit 7 marks the slot secret, and bit 13, from the high byte, lets GenKey
    // run after the data lock.
    c[20 + 2 * s] = key ? 0x85 : 0x00;
    c[21 + 2 * s] = key ? 0x20 : 0x00;
    // 0x33 has bit 0 set and 4 in bits 2-4, so is_p256_private holds; 0x3C has bit 0 clear and 7
    // there, so it does not. Bit 5 is set in both, which Chip::lock asks for before it locks a
    // single slot.
    c[96 + 2 * s] = key ? 0x33 : 0x3C;
    c[97 + 2 * s] = 0x00;
  }
  // Two rounds, at 52 and 60, each filling the first four bytes of an eight-byte counter.
  for (int i = 52; i < 68; i += 8) {
    c[i] = c[i + 1] = c[i + 2] = c[i + 3] = 0xFF;  // counters at zero
  }
  c[lock_value_byte] = lock_byte_unlocked;
  c[lock_config_byte] = lock_byte_unlocked;
  c[88] = 0xFF;
  c[89] = 0xFF;
  e.otp.fill(0xFF);
  std::fill(e.data.begin(), e.data.end(), 0xFF);
  return e;
}

namespace {

constexpr char magic[8] = {'T', 'W', 'S', 'I', 'M', 'E', 'E', '1'};

// Each slot adds a flag byte and then its scalar, present or not, which keeps the length of the
// file fixed.
std::vector<std::uint8_t> serialize(const Eeprom& e) {
  std::vector<std::uint8_t> out(magic, magic + sizeof magic);
  out.insert(out.end(), e.config.begin(), e.config.end());
  out.insert(out.end(), e.otp.begin(), e.otp.end());
  out.insert(out.end(), e.data.begin(), e.data.end());
  for (std::size_t s = 0; s < slot_count; ++s) {
    out.push_back(e.has_key[s] ? 1 : 0);
    out.insert(out.end(), e.keys[s].begin(), e.keys[s].end());
  }
  return out;
}

std::size_t serialized_size() {
  return sizeof magic + config_size + otp_size + data_zone_size() + slot_count * (1 + scalar_size);
}

}  // namespace

// Writes a temporary file beside the target and renames it into place, so a reader finds either
// the old image or the whole new one.
std::expected<void, Error> save_eeprom(const Eeprom& eeprom, const std::filesystem::path& path) {
  const auto bytes = serialize(eeprom);
  auto tmp = path;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error("cannot write state file " + tmp.string()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked; done moves on by what it took.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = errno_error("cannot write state file " + tmp.string());
      ::close(fd);
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0600);  // an existing temporary file keeps its mode otherwise
  // The data has to reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    return std::unexpected(errno_error("cannot write state file " + tmp.string()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(errno_error("cannot replace state file " + path.string()));
  }
  return {};
}

std::expected<Eeprom, Error> load_eeprom(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error("cannot read state file " + path.string()));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // The exact size is what keeps the copies below inside the buffer; they make no checks of their
  // own.
  if (bytes.size() != serialized_size() ||
      !std::equal(magic, magic + sizeof magic, bytes.begin())) {
    return std::unexpected(Error("not a chip state file: " + path.string()));
  }
  Eeprom e;
  auto it = bytes.begin() + sizeof magic;
  std::copy_n(it, config_size, e.config.begin());
  it += config_size;
  std::copy_n(it, otp_size, e.otp.begin());
  it += otp_size;
  std::copy_n(it, data_zone_size(), e.data.begin());
  it += static_cast<std::ptrdiff_t>(data_zone_size());
  for (std::size_t s = 0; s < slot_count; ++s) {
    // The flag is 0 or 1 in a file from serialize; another value means a damaged or foreign file.
    if (*it > 1) return std::unexpected(Error("not a chip state file: " + path.string()));
    e.has_key[s] = *it++ == 1;
    std::copy_n(it, scalar_size, e.keys[s].begin());
    it += scalar_size;
  }
  return e;
}

// Does not wait: if another process holds the lock, it fails at once and names the holder's pid
// when it can.
std::expected<StateLock, Error> StateLock::acquire(const std::filesystem::path& state) {
  auto lock_path = state;
  lock_path += ".lock";
  // The holder removes the file as it lets go; a lock taken on a file that is no longer at the
  // path guards nothing, so then open the new one and try again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Opened without O_TRUNC, because the file may carry the pid of a live holder.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_error("cannot open lock file " + lock_path.string()));
    // The kernel drops the lock when the holder dies, so a lock file left behind does not block
    // the next start.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        auto err = errno_error("cannot lock " + lock_path.string());
        ::close(fd);
        return std::unexpected(err);
      }
      char text[32] = {};
      // The holder writes its pid after taking the lock, so the text can still be empty here.
      const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      ::close(fd);
      std::string holder(text, n > 0 ? static_cast<std::size_t>(n) : 0);
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) holder.pop_back();
      return std::unexpected(Error("state file " + state.string() +
                                   " is in use by another simulator" +
                                   (holder.empty() ? "" : " (pid " + holder + ")")));
    }
    // Device and inode together tell whether the locked file is still the one at the path. Without
    // this, one process could hold the deleted file while another locks its replacement.
    struct stat held {}, at_path {};
    if (::fstat(fd, &held) != 0 || ::stat(lock_path.c_str(), &at_path) != 0 ||
        held.st_ino != at_path.st_ino || held.st_dev != at_path.st_dev) {
      ::close(fd);
      continue;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncated first, so that a shorter pid keeps no digits of a longer one before it.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
      auto err = errno_error("cannot write lock file " + lock_path.string());
      ::close(fd);
      return std::unexpected(err);
    }
    return StateLock(fd, lock_path);
  }
  return std::unexpected(Error("cannot lock " + lock_path.string() + ": it keeps changing"));
}

// The source is left with -1, which makes its destructor leave the lock and the file alone.
StateLock::StateLock(StateLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), lock_path_(std::move(other.lock_path_)) {}

StateLock::~StateLock() {
  if (fd_ < 0) return;
  ::unlink(lock_path_.c_str());  // while still held: a waiter that opened it sees it is gone
  ::close(fd_);
}

}  // namespace ecc608_sim
