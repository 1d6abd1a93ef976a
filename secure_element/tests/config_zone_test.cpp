// The configuration zone's layout, the image provisioning makes of it and the Writes that get a
// chip there, checked against the provisioned zone written out byte by byte.
#include "secure_element/config_zone.hpp"

#include <gtest/gtest.h>

#include <chip_zone/provisioned.hpp>
#include <ecc608_sim/eeprom.hpp>

namespace secure_element {
namespace {

using Shape = std::vector<std::pair<int, std::size_t>>;  // (word address, bytes) of each Write

// The expected side of most comparisons here. The defaults give an I2C chip with neither zone
// locked.
ConfigZone provisioned_zone(chip_zone::Locks locks = chip_zone::Locks::None, bool i2c = true) {
  return ConfigZone(chip_zone::provisioned(locks, i2c));
}

// The simulator's blank chip, as it leaves the factory.
ConfigZone blank(bool i2c = true) {
  return ConfigZone(
      ecc608_sim::blank_eeprom(ecc608_sim::default_serial, ecc608_sim::default_revision, i2c)
          .config);
}

// `zone` with byte `at` set to `value`.
ConfigZone with_byte(const ConfigZone& zone, std::size_t at, std::uint8_t value) {
  // Works on a copy, so the zone passed in stays as it was and calls can be chained. at() throws
  // on an index past the zone instead of writing outside it.
  auto bytes = zone.bytes();
  bytes.at(at) = value;
  return ConfigZone(bytes);
}

// Reduces the writes to address and length, in order. The contents are checked separately, by
// applying the writes with after() and comparing whole zones.
Shape shape(const std::vector<ConfigWrite>& writes) {
  Shape out;
  for (const auto& w : writes) out.emplace_back(w.word, w.bytes.size());
  return out;
}

// What the chip holds after the writes.
ConfigZone after(ConfigZone zone, const std::vector<ConfigWrite>& writes) {
  // The zone is taken by value, so the caller's starting zone survives for further checks.
  for (const auto& w : writes) zone.apply(w);
  return zone;
}

struct LocationCase {
  std::uint8_t slot;
  std::uint16_t slot_word;
  std::uint16_t key_word;
  // True when the 2-byte word is the last two bytes of its 4-byte word, which is the case for odd
  // slots.
  bool second_half;
};

class ConfigLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(ConfigLocation, SlotAndKeyWordsSitInTheirConfigurationWords) {
  const auto& c = GetParam();
  // Slot words start at byte 20 and key words at byte 96, two bytes a slot. For slot 5 that is
  // bytes 30 and 106, so words 7 and 0x1A, second half in both.
  EXPECT_EQ(ConfigZone::slot_config_location(c.slot),
            (WordLocation{Address::config(c.slot_word), c.second_half}));
  EXPECT_EQ(ConfigZone::key_config_location(c.slot),
            (WordLocation{Address::config(c.key_word), c.second_half}));
}

INSTANTIATE_TEST_SUITE_P(
    Slots, ConfigLocation,
    ::testing::Values(LocationCase{0, 0x05, 0x18, false}, LocationCase{1, 0x05, 0x18, true},
                      LocationCase{2, 0x06, 0x19, false}, LocationCase{5, 0x07, 0x1A, true},
                      LocationCase{6, 0x08, 0x1B, false}, LocationCase{7, 0x08, 0x1B, true},
                      LocationCase{14, 0x0C, 0x1F, false}, LocationCase{15, 0x0C, 0x1F, true}));

TEST(ConfigLocation, SlotsAbove15HaveNone) {
  // 16 is the first slot past the end; 255 is the largest a std::uint8_t holds and would land far
  // outside the zone if the location were computed without a range check.
  for (int slot : {16, 17, 255}) {
    EXPECT_FALSE(ConfigZone::slot_config_location(static_cast<std::uint8_t>(slot)).has_value());
    EXPECT_FALSE(ConfigZone::key_config_location(static_cast<std::uint8_t>(slot)).has_value());
  }
}

TEST(ConfigZone, SettingAWordKeepsTheOtherHalfOfItsFourBytes) {
  struct Case {
    const char* name;
    bool key;  // key configuration instead of slot configuration
    std::uint8_t slot;
    // Derived from the slot: slot 3's key word is at byte 96 + 2 * 3 = 102, inside the 4-byte word
    // that starts at 100, so it fills that word's last two bytes.
    std::size_t first;        // first byte of the 4-byte word
    std::array<std::uint8_t, 4> bytes;  // the word afterwards, around A1 A2 A3 A4
  };
  const Case cases[] = {
      {"key word of slot 3", true, 3, 100, {0xA1, 0xA2, 0x12, 0x34}},
      {"key word of slot 2", true, 2, 100, {0x12, 0x34, 0xA3, 0xA4}},
      {"slot word of slot 0", false, 0, 20, {0x12, 0x34, 0xA3, 0xA4}},
      {"slot word of slot 15", false, 15, 48, {0xA1, 0xA2, 0x12, 0x34}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rest of the zone is zero, so after the four bytes are cleared again a stray write is the
    // only thing that can leave a nonzero byte.
    ConfigZone::Bytes bytes{};
    std::copy_n(std::array<std::uint8_t, 4>{0xA1, 0xA2, 0xA3, 0xA4}.begin(), 4,
                bytes.begin() + static_cast<std::ptrdiff_t>(c.first));
    ConfigZone zone(bytes);
    const auto location = c.key ? ConfigZone::key_config_location(c.slot)
                                : ConfigZone::slot_config_location(c.slot);
    // The location can be dereferenced without a check because the slots in the table are 15 or
    // lower. 0x1234 has two different bytes, so a word stored low byte first fails the comparison
    // below.
    zone.set_word(*location, 0x1234);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(zone[c.first + i], c.bytes[i]) << "byte " << i;
    EXPECT_EQ(c.key ? zone.key_config(c.slot).value() : zone.slot_config(c.slot).value(), 0x1234);
    // Nothing outside the word moved.
    bytes = zone.bytes();
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(c.first), 4, 0);
    EXPECT_EQ(bytes, ConfigZone::Bytes{});
  }
}

TEST(ConfigZone, FieldsOfTheProvisionedChip) {
  // Only the configuration zone is locked, so the two lock checks below expect different answers
  // and would catch the two lock bytes being mixed up.
  const auto zone = provisioned_zone(chip_zone::Locks::Config);
  EXPECT_EQ(zone.serial(),
            (std::vector<std::uint8_t>{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xEE}));
  EXPECT_EQ(zone.revision(), (std::array<std::uint8_t, 4>{0x00, 0x00, 0x60, 0x02}));
  EXPECT_TRUE(zone.locked(Zone::Config));
  EXPECT_FALSE(zone.locked(Zone::Data));
  EXPECT_EQ(zone.i2c_address(), 0x60);
  EXPECT_EQ(zone.slot_config(9), SlotConfig::default_value());
  EXPECT_EQ(zone.key_config(9), KeyConfig::default_value());
}

// Only 0x00 locks: a chip that holds anything else in its lock byte has not locked that zone.
TEST(ConfigZone, AZoneIsLockedOnlyByAZeroInItsOwnByte) {
  struct Case {
    std::uint8_t byte86, byte87;
    bool data_locked, config_locked;
  };
  for (const auto& c : {Case{0x55, 0x55, false, false}, Case{0x55, 0x00, false, true},
                        Case{0x00, 0x55, true, false}, Case{0x01, 0xFF, false, false}}) {
    // Both lock bytes are overwritten, so what a default ConfigZone holds in them does not matter
    // to the result.
    const auto zone = with_byte(with_byte(ConfigZone{}, 86, c.byte86), 87, c.byte87);
    EXPECT_EQ(zone.locked(Zone::Data), c.data_locked) << int(c.byte86);
    EXPECT_EQ(zone.locked(Zone::Config), c.config_locked) << int(c.byte87);
  }
}

// The image is checked against the zone written out by hand: a misplaced word, a word written low
// byte first or a byte outside the words that the image touches shows here.
TEST(ConfigZone, ProvisionedImageOfTheBlankChipIsTheProvisionedZone) {
  for (const bool i2c : {true, false}) {
    SCOPED_TRACE(i2c ? "I2C" : "single-wire");
    EXPECT_EQ(blank(i2c).provisioned(), provisioned_zone(chip_zone::Locks::None, i2c));
    // A slot counts only when both its slot word and its key word are the provisioned ones; on the
    // blank chip no slot has both.
    EXPECT_EQ(blank(i2c).slots_as_provisioned(), 0);
    EXPECT_EQ(provisioned_zone(chip_zone::Locks::None, i2c).slots_as_provisioned(), 16);
  }
}

TEST(ConfigZone, ProvisionedImageKeepsEveryByteOutsideTheWords) {
  ConfigZone::Bytes bytes{};
  // The zone has 128 bytes, so each byte gets a value of its own and a byte copied from another
  // position is noticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const ConfigZone zone(bytes);
  const auto image = zone.provisioned();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Bytes 20 to 51 hold the 16 slot words and bytes 96 to 127 the 16 key words, 32 bytes each.
    const bool word_byte = (i >= 20 && i < 52) || i >= 96;
    if (!word_byte) {
      EXPECT_EQ(image[i], zone[i]) << "byte " << i;
    }
  }
}

TEST(ConfigZone, FirstWordDifferenceNamesTheSlotAndTheWord) {
  struct Case {
    const char* name;
    // 0 can mean "no change" because byte 0 lies outside the words. The other offsets follow from
    // the slot: 35 is 20 + 2 * 7 + 1, the low byte of slot 7's slot word, so 0x9720 becomes
    // 0x9700.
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
  const auto wanted = provisioned_zone();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zone = c.byte == 0 ? wanted : with_byte(wanted, c.byte, 0x00);
    const auto difference = zone.first_word_difference(wanted);
    // Stops here on a mismatch, since the text comparison below dereferences the expected
    // difference.
    ASSERT_EQ(difference.has_value(), c.difference.has_value());
    if (difference) {
      EXPECT_EQ(difference->describe(), *c.difference);
    }
    // One changed byte spoils one slot, whichever of its two words it is in, so 15 of the 16
    // remain.
    EXPECT_EQ(zone.slots_as_provisioned(), c.difference ? 15 : 16);
  }
}

TEST(ConfigZone, BytesOutsideTheWordsMakeNoWordDifference) {
  auto zone = provisioned_zone();
  // 19, 52 and 95 are the bytes right next to the two word ranges, where an off-by-one in a range
  // would show; 86 and 87 are the lock bytes.
  for (std::size_t i : {0, 19, 52, 86, 87, 95}) zone = with_byte(zone, i, 0xA5);
  EXPECT_FALSE(zone.first_word_difference(provisioned_zone()).has_value());
  EXPECT_EQ(zone.slots_as_provisioned(), 16);
}

TEST(ConfigZone, LowerSlotIsReportedFirst) {
  auto zone = with_byte(provisioned_zone(), 96 + 2 * 3, 0x3C);  // slot 3 key word
  zone = with_byte(zone, 20 + 2 * 4, 0x85);                 // slot 4 slot word
  // Slot 4's changed byte is at 28 and slot 3's at 102, so a scan in byte order would name slot 4.
  // The comparison goes slot by slot, looking at both words of a slot before the next slot.
  EXPECT_EQ(zone.first_word_difference(provisioned_zone())->slot, 3);
}

TEST(ConfigZone, OnlyWhatDiffersIsWrittenInTheUnitsTheChipTakes) {
  struct Case {
    const char* name;
    // Byte offsets, which the writes turn into word addresses by dividing by 4: byte 95 is in word
    // 23. A change in bytes 32 to 63 or 96 to 127 gives one 32-byte write of that block.
    std::vector<std::size_t> changed;  // bytes of the target that the chip holds otherwise
    Shape writes;
  };
  const Case cases[] = {
      {"nothing differs", {}, {}},
      {"bus address: its word of block 0", {16}, {{4, 4}}},
      {"slot 0's slot word", {20}, {{5, 4}}},
      {"slot 5's and slot 11's slot words: two words, then block 1 whole",
       {31, 43}, {{7, 4}, {8, 32}}},
      {"a counter byte: block 1 whole", {60}, {{8, 32}}},
      {"ChipOptions and X509format: their words of block 2", {90, 95}, {{22, 4}, {23, 4}}},
      {"slot 15's key word: block 3 whole", {127}, {{24, 32}}},
  };
  const auto to = provisioned_zone();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto from = to;
    // Flipping a bit makes the byte differ whatever it held; a fixed value might happen to equal
    // the target and leave nothing to write.
    for (auto i : c.changed) from = with_byte(from, i, from[i] ^ 0x01);
    const auto writes = from.writes_to(to);
    EXPECT_EQ(shape(writes), c.writes);
    // The shape alone would not notice wrong contents, so the writes are also applied to the
    // starting zone, which must end up equal to the target.
    EXPECT_EQ(after(from, writes), to);
  }
}

TEST(ConfigZone, TheBlankChipTakesThreeWordsAndTwoBlocks) {
  const auto from = blank();
  const auto writes = from.writes_to(from.provisioned());
  // Slots 0 to 5 have their slot words in words 5 to 7, written singly; slots 6 to 15 have theirs
  // in block 1, and the 16 key words fill block 3.
  EXPECT_EQ(shape(writes), (Shape{{5, 4}, {6, 4}, {7, 4}, {8, 32}, {24, 32}}));
  EXPECT_EQ(after(from, writes), provisioned_zone());
}

TEST(ConfigZone, WordWritesCoverEveryConfigurationWordWhateverTheChipHolds) {
  // Called on a zone that is already provisioned, for which writes_to() would give nothing;
  // word_writes() does not compare and still returns the full set.
  const auto writes = provisioned_zone().word_writes();
  EXPECT_EQ(shape(writes), (Shape{{5, 4}, {6, 4}, {7, 4}, {8, 32}, {24, 32}}));
  // Word 5 carries slots 0 and 1, each 0x9720 with its high byte first.
  EXPECT_EQ(writes.front().bytes, (std::vector<std::uint8_t>{0x97, 0x20, 0x97, 0x20}));
  EXPECT_EQ(writes.front().address(), Address::config(5));
}

}  // namespace
}  // namespace secure_element
