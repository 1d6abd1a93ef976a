#include "secure_element/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "secure_element/address.hpp"

namespace secure_element {
namespace {

struct ErrorCase {
  Error error;
  std::string message;
  std::vector<std::string> causes;
  std::string debug;
};

TEST(Error, TextsAndCauses) {
  const std::string enoent = std::strerror(ENOENT);
  const ErrorCase cases[] = {
      {Error::io_from_errno(ENOENT), "io error", {enoent}, "IoError(" + enoent + ")"},
      {Error::timeout(), "timeout/retry error", {}, "Timeout"},
      {Error::ecc(EccError::Kind::ExecError), "ecc error ExecError", {}, "Ecc(ExecError)"},
      {Error::ecc(EccError::Kind::ParseError), "ecc error ParseError", {}, "Ecc(ParseError)"},
      {Error::ecc(EccError::unknown(17)), "ecc error Unknown(17)", {}, "Ecc(Unknown(17))"},
      {Error::serial_port(std::error_code(EACCES, std::system_category())),
       "serial port error",
       {"Permission denied"},
       "SerialPort(Permission denied)"},
      {Error::invalid_address(), "invalid ecc address", {}, "InvalidAddress"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.causes(), c.causes) << c.message;
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(EccError, StatusBytesMapToTheirKindsAndTexts) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {0x03, "ParseError"},    {0x05, "Fault"},      {0x07, "SelfTestError"}, {0x0F, "ExecError"},
      {0xEE, "WatchDogError"}, {0xFF, "CommsError"}, {0x11, "Unknown(17)"},   {0x01, "Unknown(1)"},
  };
  for (auto [status, text] : cases) EXPECT_EQ(EccError::from_status(status).text(), text);
  EXPECT_EQ(EccError(EccError::Kind::CrcError).text(), "CrcError");
}

// Every value of the driver's error, one row per alternative and per chip status, with the kind a
// station branches on. A new alternative falls through to no row and fails the completeness check.
TEST(ErrorKind, EachDriverErrorHasItsKind) {
  using K = error_kind::Kind;
  const auto os = [](int errnum) { return std::error_code(errnum, std::system_category()); };
  const std::pair<Error, K> cases[] = {
      {Error::io_from_errno(ENOENT), K::NoDevice},  // no node /dev/i2c-N
      {Error::io_from_errno(ENOTTY), K::NoDevice},  // a node that is no I2C adapter
      {Error::io_from_errno(ENXIO), K::NoDevice},   // a node without its driver
      {Error::io_from_errno(EACCES), K::Permission},
      {Error::io_from_errno(EPERM), K::Permission},
      {Error::io_from_errno(EBUSY), K::DeviceBusy},  // address claimed by a kernel driver
      {Error::io_from_errno(EIO), K::BusError},
      {Error::io_from_errno(ENOLCK), K::BusError},
      {Error::timeout(), K::NoAnswer},                 // silent chip, replies stayed damaged
      {Error::timeout_after(os(ENXIO)), K::NoAnswer},  // the chip did not acknowledge
      {Error::timeout_after(os(EREMOTEIO)), K::NoAnswer},
      {Error::timeout_after(os(EIO)), K::BusError},  // the adapter failed the transfer
      {Error::timeout_after(os(ETIMEDOUT)), K::BusError},
      {Error::ecc(EccError::Kind::ParseError), K::ChipRefused},
      {Error::ecc(EccError::Kind::Fault), K::ChipRefused},
      {Error::ecc(EccError::Kind::SelfTestError), K::ChipRefused},
      {Error::ecc(EccError::Kind::ExecError), K::ChipRefused},
      {Error::ecc(EccError::unknown(0x11)), K::ChipRefused},
      {Error::ecc(EccError::Kind::CommsError), K::NoAnswer},
      {Error::ecc(EccError::Kind::WatchDogError), K::NoAnswer},
      {Error::ecc(EccError::Kind::CrcError), K::NoAnswer},
      {Error::serial_port(os(ENOENT)), K::NoDevice},
      {Error::serial_port(os(ENOTTY)), K::NoDevice},  // termios refused: not a serial port
      {Error::serial_port(os(EACCES)), K::Permission},
      {Error::serial_port(os(EIO)), K::BusError},
      {Error::invalid_address(), K::Usage},
      {Error::busy("/dev/i2c-1"), K::DeviceBusy},
      {Error::not_chip(86, {0x00, 0x01, 0x02, 0x03}), K::NoDevice},  // a board EEPROM
  };
  std::set<Error::Kind> covered;
  for (const auto& [error, kind] : cases) {
    EXPECT_EQ(kind_of(error), kind) << error.debug();
    covered.insert(error.kind());
  }
  EXPECT_EQ(covered.size(), Error::kind_count);
}

TEST(Zone, TextForms) {
  EXPECT_EQ(to_string(Zone::Data), "data");
  EXPECT_EQ(to_string(Zone::Config), "config");
}

}  // namespace
}  // namespace secure_element
