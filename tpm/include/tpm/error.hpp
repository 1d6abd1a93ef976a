#pragma once

#include <chrono>
#include <cstdint>
#include <error_kind/error_kind.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "tpm/response_code.hpp"

namespace tpm {

// "TPM2_Create", "TPM2_GetCapability"; "TPM2_CC 0x..." for a code not sent here.
std::string command_name(std::uint32_t command_code);

// The operating system refused a call on the TPM's node or socket.
struct SystemFailure {
  // "open", "connect", "write", "read", "lock"; "open lock" for the lock file beside a socket
  std::string operation;
  std::string path;
  std::error_code code;
  friend bool operator==(const SystemFailure&, const SystemFailure&) = default;
};

// The node opened is no character device (a regular file named like one): nothing is sent.
struct NotADevice {
  std::string path;
  friend bool operator==(const NotADevice&, const NotADevice&) = default;
};

// A socket whose one connection another client holds, and whose queue stayed full for the whole
// wait.
struct ConnectionsFull {
  std::string path;
  std::chrono::milliseconds waited{0};
  friend bool operator==(const ConnectionsFull&, const ConnectionsFull&) = default;
};

// The TPM answered TPM_RC_INITIALIZE: nobody sent it TPM2_Startup.
struct NotStarted {
  std::string path;
  std::uint32_t command_code = 0;
  bool socket = false;  // a simulator's socket, where the user starts it
  friend bool operator==(const NotStarted&, const NotStarted&) = default;
};

// The TPM's object or session slots are full, and this run may not flush what others loaded.
struct MemoryFull {
  std::uint32_t command_code = 0;
  std::uint32_t code = 0;
  bool resource_managed = false;  // the kernel flushes what ended programs held
  friend bool operator==(const MemoryFull&, const MemoryFull&) = default;
};

// No complete response arrived before the deadline (or the TPM kept asking to be asked again).
struct NoResponse {
  std::string path;
  std::uint32_t command_code = 0;
  // The last code the TPM answered when it kept answering RETRY, YIELDED or TESTING; 0 when it
  // said nothing at all.
  std::uint32_t last_code = 0;
  friend bool operator==(const NoResponse&, const NoResponse&) = default;
};

// The other end closed the connection (the simulator stopped) before a whole response came.
struct ConnectionClosed {
  std::string path;
  friend bool operator==(const ConnectionClosed&, const ConnectionClosed&) = default;
};

// Another process held the lock for the sequence for the whole wait.
struct LockHeld {
  std::string path;  // the node, or the lock file beside the socket
  friend bool operator==(const LockHeld&, const LockHeld&) = default;
};

// A response that does not follow the TPM's structures: nothing of it is believed.
struct Malformed {
  std::uint32_t command_code = 0;
  std::string what;  // "the header says 20 bytes, 14 arrived"
  friend bool operator==(const Malformed&, const Malformed&) = default;
};

// The TPM answered the command with a response code other than success.
struct Refused {
  std::uint32_t command_code = 0;
  std::uint32_t code = 0;
  friend bool operator==(const Refused&, const Refused&) = default;
};

// This library was asked for something it never does (a Startup to a kernel node).
struct NotAllowed {
  std::string what;
  friend bool operator==(const NotAllowed&, const NotAllowed&) = default;
};

class Error {
 public:
  using Value = std::variant<SystemFailure, NotADevice, ConnectionsFull, NotStarted, MemoryFull,
                             NoResponse, ConnectionClosed, LockHeld, Malformed, Refused,
                             NotAllowed>;

  template <class T>
    requires std::is_constructible_v<Value, T>
  Error(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  const Value& value() const { return value_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  // The TPM's response code when it refused the command (also when not started or full),
  // otherwise 0.
  std::uint32_t response_code() const;

  // One line: "TPM2_EvictControl refused: TPM_RC_NV_DEFINED (0x14c): ...".
  std::string message() const;
  // What an operator needs beyond the message (the OS error, the node, the decoded code's parts,
  // what ends a dictionary-attack lockout).
  std::vector<std::string> causes() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Value value_;
};

// What a station does about it: lockout and authorisation failures are Permission, a TPM that
// kept asking to wait or went silent is NoAnswer (so is a socket nobody listens on), a TPM in
// failure mode ChipFailed, any other refusal ChipRefused; a TPM never started or no node at all
// is NoDevice, a socket whose queue is full or full object slots DeviceBusy; the OS's errors of
// opening (the lock file too) go by errno.
error_kind::Kind kind_of(const Error& error);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace tpm
