/*
 * Runs bus_address over a table of port texts, each paired with the address it must give or the
 * whole error report it must produce. The one test body takes the accepting or the refusing path
 * by whether the row has an address.
 */
#include "tarnwick/device/bus_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick {
namespace {

// A port of nullopt stands for no port given and yields 96, whereas an empty string is a port that
// was given and is refused. In a row with an address the error text is not looked at.
struct AddressCase {
  std::optional<std::string> port;
  std::optional<std::uint16_t> address;  // set: accepted as this address
  std::string error{};                   // otherwise: the whole message
};

class BusAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(BusAddress, IsADecimalSevenBitAddressOrAnErrorThatSaysWhatToWrite) {
  const auto& c = GetParam();
  // The view borrows the characters of the row's own string, which outlives the call.
  const auto address =
      bus_address(c.port ? std::optional<std::string_view>(*c.port) : std::nullopt);
  if (c.address) {
    // The assertion stops the test here on a refusal, so the dereference below never touches a
    // result without a value.
    ASSERT_TRUE(address) << address.error().report();
    EXPECT_EQ(*address, *c.address);
  } else {
    ASSERT_FALSE(address) << *address;
    EXPECT_EQ(address.error().report(), c.error);
  }
}

// Rows sit on both sides of each limit. 8 and 119 are accepted, 7 and 120 are not. An even number
// above the range is halved: 192 gives 96 and 238 gives 119, but 240 gives 120, itself out of
// range, so it gets the plain message, as odd 121 does. 16 is accepted as it stands although its
// half, 8, would fit too. Leading zeros do not mean octal: "0053" is 53. A decimal too long for an
// integer type is still reported as out of range, while the overlong hexadecimal text is reported
// as not a decimal address.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusAddress,
    testing::Values(
        AddressCase{std::nullopt, 96}, AddressCase{"96", 96}, AddressCase{"8", 8},
        AddressCase{"119", 119}, AddressCase{"0053", 53},
        // Reserved and out of range.
        AddressCase{"7", std::nullopt,
                    "invalid bus address \"7\": not a 7-bit address from 8 to 119"},
        AddressCase{"0", std::nullopt,
                    "invalid bus address \"0\": not a 7-bit address from 8 to 119"},
        AddressCase{"127", std::nullopt,
                    "invalid bus address \"127\": not a 7-bit address from 8 to 119"},
        AddressCase{"70000", std::nullopt,
                    "invalid bus address \"70000\": not a 7-bit address from 8 to 119"},
        // The 8-bit form: even, and its half an address.
        AddressCase{"192", std::nullopt,
                    "invalid bus address \"192\": 192 is the 8-bit form of the 7-bit address 96; "
                    "write 96"},
        // Both readings fit: the number is taken as the 7-bit address it names.
        AddressCase{"16", 16},
        // Reserved as a 7-bit address, but the 8-bit form of one.
        AddressCase{"120", std::nullopt,
                    "invalid bus address \"120\": 120 is the 8-bit form of the 7-bit address 60; "
                    "write 60"},
        AddressCase{"238", std::nullopt,
                    "invalid bus address \"238\": 238 is the 8-bit form of "
                    "the 7-bit address 119; write 119"},
        AddressCase{"121", std::nullopt,
                    "invalid bus address \"121\": not a 7-bit address from 8 to 119"},
        AddressCase{"240", std::nullopt,
                    "invalid bus address \"240\": not a 7-bit address from 8 to 119"},
        // Hexadecimal text names its decimal form.
        AddressCase{"0x35", std::nullopt,
                    "invalid bus address \"0x35\": hexadecimal 0x35 is decimal 53; write 53"},
        AddressCase{"0X60", std::nullopt,
                    "invalid bus address \"0X60\": hexadecimal 0X60 is decimal 96; write 96"},
        AddressCase{"0xC0", std::nullopt,
                    "invalid bus address \"0xC0\": hexadecimal 0xC0 is decimal 192, the 8-bit form "
                    "of the 7-bit address 96; write 96"},
        AddressCase{"0x7f", std::nullopt,
                    "invalid bus address \"0x7f\": hexadecimal 0x7f is decimal 127, not a 7-bit "
                    "address from 8 to 119"},
        // Not a number at all.
        AddressCase{"abc", std::nullopt,
                    "invalid bus address \"abc\": not a decimal 7-bit address from 8 to 119"},
        AddressCase{"", std::nullopt,
                    "invalid bus address \"\": not a decimal 7-bit address from 8 to 119"},
        AddressCase{"+96", std::nullopt,
                    "invalid bus address \"+96\": not a decimal 7-bit address from 8 to 119"},
        AddressCase{"0x", std::nullopt,
                    "invalid bus address \"0x\": not a decimal 7-bit address from 8 to 119"},
        AddressCase{"0x6g", std::nullopt,
                    "invalid bus address \"0x6g\": not a decimal 7-bit address from 8 to 119"},
        AddressCase{"99999999999999999999999", std::nullopt,
                    "invalid bus address \"99999999999999999999999\": not a 7-bit address from 8 "
                    "to 119"},
        AddressCase{"0x123456789", std::nullopt,
                    "invalid bus address \"0x123456789\": not a decimal 7-bit address from 8 to "
                    "119"}));

}  // namespace
}  // namespace tarnwick
