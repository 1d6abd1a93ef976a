#include "secure_element/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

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
      {Error::serial_port("Permission denied"),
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

TEST(Zone, TextForms) {
  EXPECT_EQ(to_string(Zone::Data), "data");
  EXPECT_EQ(to_string(Zone::Config), "config");
}

}  // namespace
}  // namespace secure_element
