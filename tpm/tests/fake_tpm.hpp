#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tpm/system.hpp"
#include "tpm/wire.hpp"

// An operating system with a scripted TPM behind one descriptor: every command written is kept,
// and `answer` decides what comes back, in as many reads as it likes. Time is virtual: it moves
// only with sleeps and with reads that wait in vain.
namespace tpm_test {

using Bytes = std::vector<std::uint8_t>;

struct Answer {
  std::vector<Bytes> chunks;  // one read each; none: the TPM stays silent
  bool close = false;         // the other end closes after the chunks
};

// A whole response: header with its size, then `body`.
Bytes response(std::uint16_t tag, std::uint32_t code, const Bytes& body = {});
// A refusal: the bare header.
Bytes refusal(std::uint32_t code);
// A successful response to a command without sessions.
Bytes plain(const Bytes& parameters);
// A successful response to a command with the password session: handles, parameterSize,
// parameters, and the session's empty answer.
Bytes with_session(const std::vector<std::uint32_t>& handles, const Bytes& parameters);
// GetCapability's answer listing `handles`.
Bytes handle_list(const std::vector<std::uint32_t>& handles, bool more = false);

// The command code of a marshalled command, and its first u32 parameter after `skip` bytes.
std::uint32_t command_code(const Bytes& command);
std::uint32_t u32_at(const Bytes& command, std::size_t offset);

class FakeTpm final : public tpm::System {
 public:
  static constexpr int tpm_fd = 3;

  std::function<Answer(const Bytes& command)> answer;
  std::vector<Bytes> commands;
  std::vector<std::string> opened_lock_files;
  int lock_refusals = 0;  // try_lock answers "held elsewhere" this many times first
  int locks_held = 0;
  int connects = 0;
  std::vector<int> closed;
  std::chrono::milliseconds slept{0};

  bool character_device = true;  // what the node opened is
  // The errors connect_socket answers first, one each, before it connects.
  std::deque<std::errc> connect_errors;
  std::optional<std::errc> lock_file_error;  // open_lock_file answers it

  std::expected<int, std::error_code> open_node(const std::string&) override { return tpm_fd; }
  std::expected<bool, std::error_code> is_character_device(int) override {
    return character_device;
  }
  std::expected<int, std::error_code> connect_socket(const std::string&) override {
    ++connects;
    if (!connect_errors.empty()) {
      const auto error = connect_errors.front();
      connect_errors.pop_front();
      return std::unexpected(std::make_error_code(error));
    }
    return tpm_fd;
  }
  std::expected<int, std::error_code> open_lock_file(const std::string& path) override {
    opened_lock_files.push_back(path);
    if (lock_file_error) return std::unexpected(std::make_error_code(*lock_file_error));
    return 10 + static_cast<int>(opened_lock_files.size());
  }
  void close(int fd) override { closed.push_back(fd); }
  std::expected<std::size_t, std::error_code> write(int fd,
                                                    std::span<const std::uint8_t> bytes) override;
  std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> buffer,
                                                   std::chrono::milliseconds timeout) override;
  std::expected<bool, std::error_code> try_lock(int) override {
    if (lock_refusals > 0) {
      --lock_refusals;
      return false;
    }
    ++locks_held;
    return true;
  }
  void unlock(int) override { --locks_held; }
  void sleep(std::chrono::milliseconds d) override {
    slept += d;
    now_ += d;
  }
  std::chrono::steady_clock::time_point now() override { return now_; }

 private:
  std::chrono::steady_clock::time_point now_{};
  std::deque<Bytes> pending_;
  bool closing_ = false;
};

}  // namespace tpm_test
