/*
 * Builds SlotConfig and KeyConfig values from raw 16-bit words and checks which bits each accessor
 * decodes. No chip or simulator takes part. The inputs are mostly a single bit or a single field,
 * so a mask or shift that slips shows up as one failing line.
 */
#include <gtest/gtest.h>

#include "secure_element/key_config.hpp"
#include "secure_element/slot_config.hpp"

namespace secure_element {
namespace {

TEST(ConfigWords, DefaultsAreTheWordsProvisioningWrites) {
  // 0x9720 decodes as secret, no_mac, read key 7, write_config 2 and write key 0; 0x3300 decodes
  // as lockable, Ecc, pub_info and is_private, with auth key 0.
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
  EXPECT_EQ(SlotConfig(0x00F0).write_config(), 15);
  EXPECT_EQ(SlotConfig(0x000F).write_key(), 15);
  const SlotConfig all(0xFFFF);
  EXPECT_EQ(all.write_config(), 15);
  EXPECT_EQ(all.write_key(), 15);
  EXPECT_EQ(all.read_key().value(), 15);
}

TEST(SlotConfig, BytesReadFromTheChipAreBigEndian) {
  // Configuration bytes 0x87, 0x20 are the word 0x8720, not 0x2087.
  const SlotConfig c(static_cast<std::uint16_t>((0x87 << 8) | 0x20));
  // Swapped bytes would give 0x2087, which has read key 0, is not secret and has write_config 8,
  // so each of these lines fails on the wrong order.
  EXPECT_EQ(c.read_key().value(), 7);
  EXPECT_TRUE(c.secret());
  EXPECT_EQ(c.write_config(), 2);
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
  // The two words share bits 10 and 11 and differ only in bit 12.
  EXPECT_EQ(KeyConfig(0x1C00).key_type(), KeyConfigType::Ecc);
  EXPECT_EQ(KeyConfig(0x0C00).key_type(), KeyConfigType::NotEcc);
}

}  // namespace
}  // namespace secure_element
