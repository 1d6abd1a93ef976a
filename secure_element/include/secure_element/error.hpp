#pragma once

#include <cstdint>
#include <error_kind/error_kind.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace secure_element {

// A status the chip reported, or a received packet that failed its CRC.
class EccError {
 public:
  enum class Kind : std::uint8_t {
    ParseError,     // status 0x03: command malformed
    Fault,          // status 0x05
    SelfTestError,  // status 0x07
    ExecError,      // status 0x0F: command refused in the chip's current state
    CommsError,     // status 0xFF
    WatchDogError,  // status 0xEE
    CrcError,       // detected by the driver, no status byte
    Unknown,        // any other status byte, kept in status()
  };

  constexpr EccError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static constexpr EccError unknown(std::uint8_t status) { return EccError(Kind::Unknown, status); }
  // The error for a non-zero status byte of a 4-byte status packet.
  static EccError from_status(std::uint8_t status);

  Kind kind() const { return kind_; }
  // The status byte carried by Unknown (0 for the other kinds).
  std::uint8_t status() const { return status_; }
  // "ParseError", ..., "CrcError", "Unknown(17)".
  std::string text() const;
  // The status byte the chip answered (0x03, 0x05, ..., or Unknown's own); nothing for CrcError,
  // which the chip did not send.
  std::optional<std::uint8_t> code() const;
  // Self-test failure or ECC fault: the chip reports a fault of its own, not one of the command
  // or of the link.
  bool is_chip_fault() const { return kind_ == Kind::SelfTestError || kind_ == Kind::Fault; }

  friend constexpr bool operator==(const EccError&, const EccError&) = default;

 private:
  constexpr EccError(Kind kind, std::uint8_t status) : kind_(kind), status_(status) {}
  Kind kind_;
  std::uint8_t status_ = 0;
};

// Failure of a serial-port operation (open or configure): the system's error and its text.
struct SerialPortError {
  std::string description;
  std::error_code code;
  friend bool operator==(const SerialPortError&, const SerialPortError&) = default;
};

// Another process kept the chip's device node locked for the whole bounded wait.
struct BusyError {
  std::string path;  // the device node, as it was opened
  friend bool operator==(const BusyError&, const BusyError&) = default;
};

// Something other than the chip answered at the chip's bus address: it did not answer the wake
// with the chip's 04 11 33 43, so it was sent no command.
struct NotChipError {
  std::uint16_t address;              // the 7-bit bus address
  std::vector<std::uint8_t> reply;    // the first bytes read after the wake
  friend bool operator==(const NotChipError&, const NotChipError&) = default;
};

// What the attempts of a command saw when none of them got a usable reply.
struct GaveUp {
  // The last attempt's failure when the link itself failed: the adapter or port reported it,
  // not merely a chip that did not acknowledge.
  std::error_code link_failure{};
  // The last status the chip answered, when any attempt got one.
  std::optional<EccError> last_status{};
  // More than one attempt, and every one answered with a fault of the chip's own (is_chip_fault):
  // wakes in between did not clear it.
  bool chip_failed = false;
  // The device node the command went to, named with a link failure; may be empty.
  std::string path{};
  friend bool operator==(const GaveUp&, const GaveUp&) = default;
};

// The driver's error. Every driver operation returns its value or one of these.
class Error {
 public:
  enum class Kind : std::uint8_t {
    IoError,
    Timeout,
    Ecc,
    SerialPort,
    InvalidAddress,
    Busy,
    NotChip,
  };

  static Error io(std::error_code code) { return Error(code); }
  static Error io_from_errno(int errno_value) {
    return Error(std::error_code(errno_value, std::system_category()));
  }
  static Error timeout() { return Error(GaveUp{}); }
  // No attempt got a reply and the last one failed on the link itself: the adapter or port
  // reported `link_failure`, not merely a chip that did not acknowledge. Same texts as timeout().
  static Error timeout_after(std::error_code link_failure) {
    return Error(GaveUp{.link_failure = link_failure});
  }
  // The attempts ran out; what they saw decides the kind and the cause lines.
  static Error gave_up(GaveUp attempts) { return Error(std::move(attempts)); }
  static Error ecc(EccError error) { return Error(error); }
  static Error serial_port(std::error_code code) {
    return Error(SerialPortError{code.message(), code});
  }
  static Error invalid_address() { return Error(InvalidAddressTag{}); }
  static Error busy(std::string path) { return Error(BusyError{std::move(path)}); }
  static Error not_chip(std::uint16_t address, std::vector<std::uint8_t> reply) {
    return Error(NotChipError{address, std::move(reply)});
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // Payload accessors; only valid for the matching kind.
  std::error_code io_error() const { return std::get<std::error_code>(value_); }
  EccError ecc_error() const { return std::get<EccError>(value_); }
  const SerialPortError& serial_port_error() const { return std::get<SerialPortError>(value_); }
  const BusyError& busy_error() const { return std::get<BusyError>(value_); }
  // For Timeout: what the attempts saw (the link failure of the last one, the chip's last status).
  const GaveUp& gave_up() const { return std::get<GaveUp>(value_); }
  const NotChipError& not_chip_error() const { return std::get<NotChipError>(value_); }

  // "io error", "timeout/retry error", "ecc error <EccError text>", "serial port error",
  // "invalid ecc address", "device busy", "no ECC608 at bus address <n>".
  std::string message() const;
  // The inner OS or serial-port error's text for IoError and SerialPort; for Busy, which device
  // was held and for how long we waited; for NotChip, what answered instead; for Timeout, the
  // chip's last status ("the chip's last answer: SelfTestError (0x07)") when it answered one,
  // then the bus's failure ("Input/output error (EIO) on /dev/i2c-1") when the last attempt
  // failed on the link other than by a missing acknowledge; empty otherwise.
  std::vector<std::string> causes() const;
  // Debug form: the kind's name, then the payload in parentheses when it has one,
  // e.g. "Timeout", "Ecc(ExecError)", "IoError(No such file or directory)".
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  struct InvalidAddressTag {
    friend bool operator==(InvalidAddressTag, InvalidAddressTag) = default;
  };
  using Value = std::variant<std::error_code, GaveUp, EccError, SerialPortError, InvalidAddressTag,
                             BusyError, NotChipError>;

  template <class T>
  explicit Error(T value) : value_(std::move(value)) {}

  Value value_;

 public:
  // How many alternatives Kind has, for tables that must cover each.
  static constexpr std::size_t kind_count = std::variant_size_v<Value>;
};

// What a station should do about the error. The chip's refusals are final, and so is a chip that
// reported a fault of its own on every attempt (ChipFailed); a silent chip or damaged replies,
// which the driver already retried, may pass on another run, and so may a failing bus (BusError).
error_kind::Kind kind_of(const EccError& error);
error_kind::Kind kind_of(const Error& error);

// A failure of the link named for an operator: "Input/output error (EIO) on /dev/i2c-1", without
// " on ..." when `path` is empty.
std::string describe_link_failure(std::error_code failure, std::string_view path);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace secure_element
