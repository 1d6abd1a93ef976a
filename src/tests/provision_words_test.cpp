// Checking a configuration zone against the words provisioning writes.
#include <gtest/gtest.h>

#include "tarnwick/device/ecc.hpp"

namespace tarnwick::ecc {
namespace {

// Every slot configured: slot words 97 20 at bytes 20-51, key words 33 00 at bytes 96-127.
ConfigZone provisioned_zone() {
  ConfigZone zone{};
  for (std::size_t s = 0; s < 16; ++s) {
    zone[20 + 2 * s] = 0x97;
    zone[21 + 2 * s] = 0x20;
    zone[96 + 2 * s] = 0x33;
    zone[97 + 2 * s] = 0x00;
  }
  return zone;
}

TEST(ProvisionWords, FirstDifferenceNamesTheSlotAndTheWord) {
  struct Case {
    const char* name;
    std::size_t byte;  // changed to 0x00 (none: the zone as provisioned)
    std::optional<std::string> difference;
  };
  const Case cases[] = {
      {"as provisioned", 0, std::nullopt},
      {"slot 0 slot word, high byte", 20, "slot 0 slot configuration word is 0x0020, not 0x9720"},
      {"slot 7 slot word, low byte", 35, "slot 7 slot configuration word is 0x9700, not 0x9720"},
      {"slot 15 slot word", 50, "slot 15 slot configuration word is 0x0020, not 0x9720"},
      {"slot 0 key word", 96, "slot 0 key configuration word is 0x0000, not 0x3300"},
      {"slot 9 key word", 114, "slot 9 key configuration word is 0x0000, not 0x3300"},
      {"slot 15 key word", 126, "slot 15 key configuration word is 0x0000, not 0x3300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto zone = provisioned_zone();
    if (c.byte != 0) zone[c.byte] = 0x00;
    const auto difference = first_word_difference(zone);
    ASSERT_EQ(difference.has_value(), c.difference.has_value());
    if (difference) EXPECT_EQ(difference->describe(), *c.difference);
  }
}

TEST(ProvisionWords, BytesOutsideTheWordsDoNotMatter) {
  auto zone = provisioned_zone();
  for (std::size_t i : {0, 19, 52, 86, 87, 95}) zone[i] = 0xA5;  // serial, counters, locks
  EXPECT_FALSE(first_word_difference(zone).has_value());
}

TEST(ProvisionWords, LowerSlotIsReportedFirst) {
  auto zone = provisioned_zone();
  zone[96 + 2 * 3] = 0x3C;  // slot 3 key word
  zone[20 + 2 * 4] = 0x85;  // slot 4 slot word
  EXPECT_EQ(first_word_difference(zone)->slot, 3);
}

}  // namespace
}  // namespace tarnwick::ecc
