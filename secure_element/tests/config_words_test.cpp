#include <gtest/gtest.h>

#include "secure_element/key_config.hpp"
#include "secure_element/slot_config.hpp"

namespace secure_element {
namespace {

TEST(ConfigWords, DefaultsAreTheWordsProvisioningWrites) {
  EXPECT_EQ(SlotConfig::default_value().value(), 0x9720);
  EXPECT_EQ(KeyConfig::default_value().value(), 0x3300);
}

TEST(SlotConfig, EveryFieldComesFromItsOwnBits) {
  // Each field set alone, to catch a field read from a neighbour's bits.
  EXPECT_TRUE(SlotConfig(0x8000).secret());
  EXPECT_TRUE(SlotConfig(0x4000).encrypt_read());
  EXPECT_TRUE(SlotConfig(0x2000).limited_use());
  EXPECT_TRUE(SlotConfig(0x1000).no_mac());
  EXPECT_EQ(SlotConfig(0x0100).read_key(), ReadKey(1));
  EXPECT_TRUE(SlotConfig(0x0100).read_key().external_signatures());
  EXPECT_TRUE(SlotConfig(0x0200).read_key().internal_signatures());
  EXPECT_TRUE(SlotConfig(0x0400).read_key().ecdh_operation());
  EXPECT_TRUE(SlotConfig(0x0800).read_key().ecdh_write_slot());
  EXPECT_EQ(SlotConfig(0x00F0)._write_config(), 15);
  EXPECT_EQ(SlotConfig(0x000F).write_key(), 15);
  const SlotConfig all(0xFFFF);
  EXPECT_EQ(all._write_config(), 15);
  EXPECT_EQ(all.write_key(), 15);
  EXPECT_EQ(all.read_key().value(), 15);
}

TEST(SlotConfig, BytesReadFromTheChipAreBigEndian) {
  // Configuration bytes 0x87, 0x20 are the word 0x8720, not 0x2087.
  const SlotConfig c(static_cast<std::uint16_t>((0x87 << 8) | 0x20));
  EXPECT_EQ(c.read_key().value(), 7);
  EXPECT_TRUE(c.secret());
  EXPECT_EQ(c._write_config(), 2);
}

TEST(KeyConfig, EveryFieldComesFromItsOwnBits) {
  EXPECT_TRUE(KeyConfig(0x8000).req_auth());
  EXPECT_TRUE(KeyConfig(0x4000).req_random());
  EXPECT_TRUE(KeyConfig(0x2000).lockable());
  EXPECT_TRUE(KeyConfig(0x0200).pub_info());
  EXPECT_TRUE(KeyConfig(0x0100).is_private());
  EXPECT_EQ(KeyConfig(0x00C0).x509_index(), 3);
  EXPECT_EQ(KeyConfig(0x0020).x509_index(), 0) << "bit 5 is not interpreted";
  EXPECT_TRUE(KeyConfig(0x0010).intrusion_disable());
  EXPECT_EQ(KeyConfig(0x000F).auth_key(), 15);
}

TEST(KeyConfig, KeyTypeIsDecidedByBit12Alone) {
  EXPECT_EQ(KeyConfig(0x1C00).key_type(), KeyConfigType::Ecc);
  EXPECT_EQ(KeyConfig(0x0C00).key_type(), KeyConfigType::NotEcc);
}

struct LocationCase {
  std::uint8_t slot;
  std::uint16_t slot_word;
  std::uint16_t key_word;
  bool second_half;
};

class ConfigLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(ConfigLocation, SlotAndKeyWordsSitInTheirConfigurationWords) {
  const auto& c = GetParam();
  EXPECT_EQ(SlotConfig::location(c.slot),
            (WordLocation{Address::config(c.slot_word), c.second_half}));
  EXPECT_EQ(KeyConfig::location(c.slot),
            (WordLocation{Address::config(c.key_word), c.second_half}));
}

INSTANTIATE_TEST_SUITE_P(
    Slots, ConfigLocation,
    ::testing::Values(LocationCase{0, 0x05, 0x18, false}, LocationCase{1, 0x05, 0x18, true},
                      LocationCase{2, 0x06, 0x19, false}, LocationCase{5, 0x07, 0x1A, true},
                      LocationCase{6, 0x08, 0x1B, false}, LocationCase{7, 0x08, 0x1B, true},
                      LocationCase{14, 0x0C, 0x1F, false}, LocationCase{15, 0x0C, 0x1F, true}));

TEST(ConfigLocation, SlotsAbove15HaveNone) {
  for (int slot : {16, 17, 255}) {
    EXPECT_FALSE(SlotConfig::location(static_cast<std::uint8_t>(slot)).has_value());
    EXPECT_FALSE(KeyConfig::location(static_cast<std::uint8_t>(slot)).has_value());
  }
}

}  // namespace
}  // namespace secure_element
