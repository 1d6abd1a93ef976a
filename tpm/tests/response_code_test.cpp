/*
 * Checks how TPM response codes are decoded, worded and sorted into error kinds. One table, cases,
 * feeds three tests: the decoding itself, the questions about waiting and memory, and a comparison
 * with the tpm2_rc_decode tool where that is installed. The tests for the message text and for
 * kind_of carry small tables of their own. The tests share no state that changes, and a row added
 * to cases runs through all three that use it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tpm/error.hpp"
#include "tpm/response_code.hpp"

namespace {

using Format = tpm::ResponseCode::Format;

// One code and its expected split. In 0x2D2, bit 7 makes it format one, bit 6 a parameter, bits
// 0-5 are 0x12 and N is 2: base 0x092, number 2. In 0x98E, P is clear and N is 9, whose top bit
// means a session and leaves number 1.
struct Case {
  std::uint32_t value;
  Format format;
  // In format one, the code without P and N but with bit 7 kept, so 0x484 and 0xA84 share 0x084.
  // In the other formats it is the whole value.
  std::uint32_t base;
  // Which parameter, handle or session is blamed; 0 when the code singles out none, as with 0x08B.
  std::uint8_t number;
  std::string_view name;
};

// Codes seen from swtpm and from the layout of the bits (format one: error in bits 0-5, P in bit 6,
// N in bits 8-11; format zero: V bit 8, T bit 10, S bit 11).
const Case cases[] = {
    {0x000, Format::Success, 0x000, 0, "TPM_RC_SUCCESS"},
    {0x100, Format::Error, 0x100, 0, "TPM_RC_INITIALIZE"},
    {0x101, Format::Error, 0x101, 0, "TPM_RC_FAILURE"},
    {0x14C, Format::Error, 0x14C, 0, "TPM_RC_NV_DEFINED"},
    {0x2D2, Format::Parameter, 0x092, 2, "TPM_RC_SCHEME"},
    {0x2C2, Format::Parameter, 0x082, 2, "TPM_RC_ATTRIBUTES"},
    {0x1D5, Format::Parameter, 0x095, 1, "TPM_RC_SIZE"},
    {0xFC4, Format::Parameter, 0x084, 15, "TPM_RC_VALUE"},
    {0x18B, Format::Handle, 0x08B, 1, "TPM_RC_HANDLE"},
    {0x484, Format::Handle, 0x084, 4, "TPM_RC_VALUE"},
    {0x08B, Format::Handle, 0x08B, 0, "TPM_RC_HANDLE"},
    {0x98E, Format::Session, 0x08E, 1, "TPM_RC_AUTH_FAIL"},
    {0x9A2, Format::Session, 0x0A2, 1, "TPM_RC_BAD_AUTH"},
    {0xA84, Format::Session, 0x084, 2, "TPM_RC_VALUE"},
    {0xF8E, Format::Session, 0x08E, 7, "TPM_RC_AUTH_FAIL"},
    {0x902, Format::Warning, 0x902, 0, "TPM_RC_OBJECT_MEMORY"},
    {0x903, Format::Warning, 0x903, 0, "TPM_RC_SESSION_MEMORY"},
    {0x908, Format::Warning, 0x908, 0, "TPM_RC_YIELDED"},
    {0x90A, Format::Warning, 0x90A, 0, "TPM_RC_TESTING"},
    {0x921, Format::Warning, 0x921, 0, "TPM_RC_LOCKOUT"},
    {0x922, Format::Warning, 0x922, 0, "TPM_RC_RETRY"},
    {0x500, Format::Vendor, 0x500, 0, ""},
    {0x07F, Format::Tpm12, 0x07F, 0, ""},
    {0x01E, Format::Tpm12, 0x01E, 0, ""},
    {0x80000, Format::NotTpm, 0x80000, 0, ""},
    {0x1FF, Format::Parameter, 0x0BF, 1, ""},  // bit 7 makes it format one
};

TEST(ResponseCode, DecodesFormatNumberAndName) {
  for (const auto& c : cases) {
    const auto code = tpm::ResponseCode::decode(c.value);
    // The rows have no label, so the value is added to the message of a failed check.
    SCOPED_TRACE(fmt::format("{:#x}", c.value));
    EXPECT_EQ(code.format, c.format);
    EXPECT_EQ(code.base, c.base);
    EXPECT_EQ(code.number, c.number);
    EXPECT_EQ(code.name(), c.name);
  }
}

TEST(ResponseCode, TextNamesTheCodeAndWhatItBlames) {
  // Format-one texts end with the item blamed, format-zero ones do not. 0x500 has no name, so its
  // text starts with the number.
  const std::pair<std::uint32_t, std::string_view> texts[] = {
      {0x2D2, "TPM_RC_SCHEME (0x2d2): the scheme is not supported or does not fit the key, "
              "parameter 2"},
      {0x98E, "TPM_RC_AUTH_FAIL (0x98e): the authorization check failed and the lockout counter "
              "went up, session 1"},
      {0x14C, "TPM_RC_NV_DEFINED (0x14c): the NV index or persistent object is defined already"},
      {0x500, "0x500: an error of the TPM's maker"},
  };
  for (const auto& [value, text] : texts)
    EXPECT_EQ(tpm::ResponseCode::decode(value).text(), text);
}

// Transport::exchange resends a command when retry_later() is true: a code wrongly included would
// be repeated until the deadline, and one left out would reach the caller as a refusal. Each row
// is therefore checked for a wrong yes as well as a wrong no.
TEST(ResponseCode, OnlyTheThreeWaitCodesAreRetriedAndOnlyMemoryIsFlushed) {
  for (const auto& c : cases) {
    const auto code = tpm::ResponseCode::decode(c.value);
    EXPECT_EQ(code.retry_later(), c.value == 0x922 || c.value == 0x908 || c.value == 0x90A)
        << std::hex << c.value;
    EXPECT_EQ(code.out_of_memory(), c.value == 0x902 || c.value == 0x903) << std::hex << c.value;
  }
}

TEST(ErrorKind, RefusalsMapToWhatAStationDoes) {
  using error_kind::Kind;
  // Lockout and both failed authorizations count as Permission and a TPM asking for a retry as
  // NoAnswer, while running out of object memory is an ordinary refusal.
  const std::pair<std::uint32_t, Kind> kinds[] = {
      {0x921, Kind::Permission},  {0x98E, Kind::Permission},  {0x9A2, Kind::Permission},
      {0x101, Kind::ChipFailed},  {0x922, Kind::NoAnswer},    {0x14C, Kind::ChipRefused},
      {0x2D2, Kind::ChipRefused}, {0x902, Kind::ChipRefused},
  };
  // The command code stays 0x153 for every row, so only the response code can change the kind.
  for (const auto& [code, kind] : kinds)
    EXPECT_EQ(tpm::kind_of(tpm::Refused{0x153, code}), kind) << std::hex << code;
  // System failures are sorted by their errno: EACCES, ENOENT, EBUSY and EIO each give a different
  // kind.
  EXPECT_EQ(tpm::kind_of(tpm::SystemFailure{"open", "/dev/tpm0", {EACCES, std::system_category()}}),
            Kind::Permission);
  EXPECT_EQ(tpm::kind_of(tpm::SystemFailure{"open", "/dev/tpm9", {ENOENT, std::system_category()}}),
            Kind::NoDevice);
  EXPECT_EQ(tpm::kind_of(tpm::SystemFailure{"open", "/dev/tpm0", {EBUSY, std::system_category()}}),
            Kind::DeviceBusy);
  EXPECT_EQ(tpm::kind_of(tpm::SystemFailure{"write", "/dev/tpm0", {EIO, std::system_category()}}),
            Kind::BusError);
  // A lock held elsewhere gets the same kind as EBUSY, and an unreadable answer the same kind as
  // RETRY.
  EXPECT_EQ(tpm::kind_of(tpm::LockHeld{"/run/s.lock"}), Kind::DeviceBusy);
  EXPECT_EQ(tpm::kind_of(tpm::Malformed{0x173, "short"}), Kind::NoAnswer);
}

// tpm2_rc_decode (tpm2-tools) prints "tpm:parameter(2):...", "tpm:handle(1):...",
// "tpm:session(1):...", "tpm:error(2.0): ...", "tpm:warn(2.0): ..." or "tpm:success". Its view of
// where a code points must be ours.
std::string expected_tool_prefix(const tpm::ResponseCode& code) {
  switch (code.format) {
    case Format::Success:
      return "tpm:success";
    case Format::Error:
    case Format::Vendor:
      return "tpm:error(2.0)";
    case Format::Warning:
      return "tpm:warn(2.0)";
    case Format::Tpm12:
      return "tpm:error(1.2)";
    case Format::Parameter:
      return fmt::format("tpm:parameter({})", code.number);
    case Format::Handle:
      return code.number ? fmt::format("tpm:handle({})", code.number) : "tpm:handle(unk)";
    case Format::Session:
      return code.number ? fmt::format("tpm:session({})", code.number) : "tpm:session(unk)";
    // The empty prefix returned for these would match whatever the tool prints, so the test below
    // skips such codes before comparing.
    case Format::NotTpm:
      break;
  }
  return {};
}

TEST(ResponseCode, AgreesWithTpm2RcDecode) {
  // The shell's lookup fails when the tool is missing, and the test is then skipped instead of
  // failed.
  if (std::system("command -v tpm2_rc_decode >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tpm2_rc_decode (tpm2-tools) is not installed";
  for (const auto& c : cases) {
    const auto code = tpm::ResponseCode::decode(c.value);
    // The tool takes N as three bits for parameters too, so it calls parameter 15 "7"; the
    // TPM's layout gives parameters all four (1-15).
    if (c.format == Format::NotTpm || (c.format == Format::Parameter && code.number > 7)) continue;
    const std::string command = fmt::format("tpm2_rc_decode {:#x} 2>&1", c.value);
    // pclose as the deleter ends the child process in each round; unique_ptr does not call it for
    // the null that a failed popen returns.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    const auto prefix = expected_tool_prefix(code);
    EXPECT_EQ(out.substr(0, prefix.size()), prefix) << command << " printed " << out;
    // Its text after the prefix continues with ':' (or ends, for success).
    EXPECT_TRUE(out.size() == prefix.size() + 1 || out[prefix.size()] == ':') << out;
  }
}

}  // namespace
