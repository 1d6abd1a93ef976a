/*
 * Turns the driver's failures into text and into the shared error kinds. A status byte from the
 * chip becomes an EccError, and an Error carries that or a link, address or lock failure. For one
 * Error, message() gives the headline, causes() the details beneath it, debug() a compact form,
 * and kind_of() the broader category. None of this keeps state: the switches pick a case by kind
 * and read only the payload that belongs to it, so a new kind has to be considered in each of
 * them.
 */
#include "secure_element/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>

#include <trace/trace.hpp>

#include "secure_element/device_lock.hpp"

namespace secure_element {
namespace {
// A bare number for the text in causes(); the cast drops any fraction of a second.
const auto device_wait_seconds =
    std::chrono::duration_cast<std::chrono::seconds>(device_wait).count();

// A missing acknowledge is the chip's silence (ENXIO, or EREMOTEIO on some adapters); any other
// failure of a transfer is the bus's.
bool bus_failed(std::error_code link_failure) {
  // An empty error_code tests false, so "no link failure recorded" is not a bus failure. EREMOTEIO
  // is compared by raw value because std::errc has no name for it.
  return link_failure && link_failure != std::errc::no_such_device_or_address &&
         link_failure.value() != EREMOTEIO;
}

// Gives at most two entries, the chip's status before the bus failure. The list is empty when no
// status was recorded and the link merely met silence, so a Timeout may have no causes.
std::vector<std::string> gave_up_causes(const GaveUp& attempts) {
  std::vector<std::string> causes;
  if (attempts.last_status) {
    const auto code = attempts.last_status->code();
    // The width of 4 counts the 0x prefix, so status 5 prints as 0x05. A CrcError has no code and
    // prints as 0x00.
    causes.push_back(fmt::format("the chip's last answer: {} ({:#04x})",
                                 attempts.last_status->text(), code.value_or(0)));
  }
  if (bus_failed(attempts.link_failure))
    causes.push_back(describe_link_failure(attempts.link_failure, attempts.path));
  return causes;
}
}  // namespace

// The value is looked up as an errno, so the failure must carry one. ENXIO with path /dev/i2c-1
// ends in "(ENXIO) on /dev/i2c-1"; an empty path drops the "on" part.
std::string describe_link_failure(std::error_code failure, std::string_view path) {
  const auto text = fmt::format("{} ({})", failure.message(), trace::errno_name(failure.value()));
  return path.empty() ? text : fmt::format("{} on {}", text, path);
}

// The inverse of code(): a byte changed in one table must change in the other. CrcError has no
// entry because it stands for a bad checksum, not for a status byte.
EccError EccError::from_status(std::uint8_t status) {
  switch (status) {
    case 0x03:
      return Kind::ParseError;
    case 0x05:
      return Kind::Fault;
    case 0x07:
      return Kind::SelfTestError;
    case 0x0F:
      return Kind::ExecError;
    case 0xEE:
      return Kind::WatchDogError;
    case 0xFF:
      return Kind::CommsError;
    default:
      // Keeps the raw byte, so code() can still return it and text() can show it.
      return unknown(status);
  }
}

std::optional<std::uint8_t> EccError::code() const {
  switch (kind_) {
    case Kind::ParseError:
      return 0x03;
    case Kind::Fault:
      return 0x05;
    case Kind::SelfTestError:
      return 0x07;
    case Kind::ExecError:
      return 0x0F;
    case Kind::CommsError:
      return 0xFF;
    case Kind::WatchDogError:
      return 0xEE;
    case Kind::CrcError:
      return std::nullopt;
    case Kind::Unknown:
      return status_;
  }
  // Reached only by a value outside the enumerators. Leaving out a default lets compilers warn
  // when an enumerator is not handled.
  return std::nullopt;
}

std::string EccError::text() const {
  switch (kind_) {
    case Kind::ParseError:
      return "ParseError";
    case Kind::Fault:
      return "Fault";
    case Kind::SelfTestError:
      return "SelfTestError";
    case Kind::ExecError:
      return "ExecError";
    case Kind::CommsError:
      return "CommsError";
    case Kind::WatchDogError:
      return "WatchDogError";
    case Kind::CrcError:
      return "CrcError";
    case Kind::Unknown:
      // The byte is printed in decimal: status 0x42 reads "Unknown(66)".
      return fmt::format("Unknown({})", status_);
  }
  return "Unknown";
}

// Only the Ecc and NotChip headlines include payload; the other kinds leave their details to
// causes().
std::string Error::message() const {
  switch (kind()) {
    case Kind::IoError:
      return "io error";
    case Kind::Timeout:
      return "timeout/retry error";
    case Kind::Ecc:
      return "ecc error " + ecc_error().text();
    case Kind::SerialPort:
      return "serial port error";
    case Kind::InvalidAddress:
      return "invalid ecc address";
    case Kind::Busy:
      return "device busy";
    case Kind::NotChip:
      return fmt::format("no ECC608 at bus address {} ({:#04x})", not_chip_error().address,
                         not_chip_error().address);
  }
  return "unknown error";
}

std::vector<std::string> Error::causes() const {
  switch (kind()) {
    case Kind::IoError:
      return {io_error().message()};
    case Kind::Timeout:
      return gave_up_causes(gave_up());
    case Kind::SerialPort:
      return {serial_port_error().description};
    case Kind::Busy:
      return {fmt::format("{} is in use by another process; gave up after waiting {} s",
                          busy_error().path, device_wait_seconds)};
    case Kind::NotChip:
      return {fmt::format("the device there answered the wake with {:02x}, not the chip's 04 11 33 "
                          "43; it was sent no command",
                          fmt::join(not_chip_error().reply, " "))};
    // Ecc and InvalidAddress have nothing to add to their message().
    default:
      return {};
  }
}

// CommsError and WatchDogError arrive as status bytes, yet they count as NoAnswer along with a bad
// CRC, not as the chip refusing the command.
error_kind::Kind kind_of(const EccError& error) {
  using error_kind::Kind;
  switch (error.kind()) {
    case EccError::Kind::ParseError:
    case EccError::Kind::Fault:
    case EccError::Kind::SelfTestError:
    case EccError::Kind::ExecError:
    case EccError::Kind::Unknown:
      return Kind::ChipRefused;
    case EccError::Kind::CommsError:
    case EccError::Kind::WatchDogError:
    case EccError::Kind::CrcError:
      return Kind::NoAnswer;
  }
  return Kind::Internal;
}

error_kind::Kind kind_of(const Error& error) {
  using error_kind::Kind;
  switch (error.kind()) {
    case Error::Kind::IoError:
      // Transfer failures are retried and end as Timeout; what is left comes from opening,
      // binding or claiming the node.
      return error_kind::of_errno(error.io_error().value(), Kind::BusError);
    case Error::Kind::Timeout: {
      const auto& attempts = error.gave_up();
      // Checked first, so a chip failure outranks whatever the link reported. Without it, EIO
      // gives BusError, while ENXIO or no link failure at all gives NoAnswer.
      if (attempts.chip_failed) return Kind::ChipFailed;
      return bus_failed(attempts.link_failure) ? Kind::BusError : Kind::NoAnswer;
    }
    case Error::Kind::Ecc:
      return kind_of(error.ecc_error());
    case Error::Kind::SerialPort:
      return error_kind::of_errno(error.serial_port_error().code.value(), Kind::BusError);
    case Error::Kind::InvalidAddress:
      // A slot or bus address out of range, as the device URL gave it.
      return Kind::Usage;
    case Error::Kind::Busy:
      return Kind::DeviceBusy;
    case Error::Kind::NotChip:
      // Something else answers at the address: the URL names the wrong place.
      return Kind::NoDevice;
  }
  return Kind::Internal;
}

// The exchange trace falls back on this form for kinds it has no wording of its own for.
std::string Error::debug() const {
  switch (kind()) {
    case Kind::IoError:
      return fmt::format("IoError({})", io_error().message());
    case Kind::Timeout:
      return "Timeout";
    case Kind::Ecc:
      return fmt::format("Ecc({})", ecc_error().text());
    case Kind::SerialPort:
      return fmt::format("SerialPort({})", serial_port_error().description);
    case Kind::InvalidAddress:
      return "InvalidAddress";
    case Kind::Busy:
      return fmt::format("Busy({})", busy_error().path);
    case Kind::NotChip:
      return fmt::format("NotChip({})", not_chip_error().address);
  }
  return "Unknown";
}

}  // namespace secure_element
