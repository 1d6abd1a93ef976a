// Checking a configuration zone against the words provisioning writes.
#include <gtest/gtest.h>

#include "tarnwick/device/config_image.hpp"
#include "tarnwick/device/ecc.hpp"

namespace tarnwick::ecc {
namespace {

// Every slot configured: slot words 97 20 at bytes 20-51, key words 33 00 at bytes 96-127.
ConfigZone provisioned_zone() {
  // Zero-filled first, so bytes outside the two word tables are 0. Slot s has its slot word at 20
  // + 2s and its key word at 96 + 2s.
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
    // Zero can serve as the "none" mark because byte 0 lies outside both word tables.
    std::size_t byte;  // changed to 0x00 (none: the zone as provisioned)
    std::optional<std::string> difference;
  };
  // Words are printed with the lower-addressed byte first. Byte 35 is 20 + 2 * 7 + 1, the second
  // byte of slot 7's word, so clearing it turns 0x9720 into 0x9700. Key words are changed in their
  // first byte, since their second is already 0x00.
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
    // Past this check both sides hold a value or neither does, so the expected text can be
    // dereferenced below.
    ASSERT_EQ(difference.has_value(), c.difference.has_value());
    if (difference) {
      EXPECT_EQ(difference->describe(), *c.difference);
    }
  }
}

TEST(ProvisionWords, BytesOutsideTheWordsDoNotMatter) {
  auto zone = provisioned_zone();
  // Bytes 19, 52 and 95 sit right against the word tables and would catch a range that is off by
  // one.
  for (std::size_t i : {0, 19, 52, 86, 87, 95}) zone[i] = 0xA5;  // serial, counters, locks
  EXPECT_FALSE(first_word_difference(zone).has_value());
}

// Slot 4's slot word is at byte 28 and slot 3's key word at byte 102, yet slot 3 is expected. The
// order therefore goes by slot number, not by address.
TEST(ProvisionWords, LowerSlotIsReportedFirst) {
  auto zone = provisioned_zone();
  zone[96 + 2 * 3] = 0x3C;  // slot 3 key word
  zone[20 + 2 * 4] = 0x85;  // slot 4 slot word
  EXPECT_EQ(first_word_difference(zone)->slot, 3);
}


// A zone as a fresh chip might hold it: serial and options in bytes 0-15, the bus address, other
// slot and key words, counters, open locks.
ConfigZone fresh_zone() {
  // Each slot and key word differs from the provisioned one in its first byte; the second bytes
  // already match.
  ConfigZone zone{};
  for (std::size_t i = 0; i < 16; ++i) zone[i] = static_cast<std::uint8_t>(0xA0 + i);
  zone[16] = 0xC0;
  for (std::size_t s = 0; s < 16; ++s) {
    zone[20 + 2 * s] = 0x85;
    zone[21 + 2 * s] = 0x20;
    zone[96 + 2 * s] = 0x3C;
  }
  for (std::size_t i = 52; i < 68; ++i) zone[i] = 0xFF;
  zone[86] = zone[87] = 0x55;
  zone[88] = zone[89] = 0xFF;
  return zone;
}

// What the chip holds after the writes: each lands at its word, 4 or 32 bytes.
ConfigZone after(ConfigZone zone, const std::vector<ConfigWrite>& writes) {
  // Word addresses count in units of four bytes: word 5 starts at byte 20, and a 32-byte write at
  // word 24 fills bytes 96 to 127.
  for (const auto& w : writes) std::copy(w.bytes.begin(), w.bytes.end(), zone.begin() + w.word * 4);
  return zone;
}

// Reduces writes to address and length, so a table can state them without their contents; after()
// covers the contents.
std::vector<std::pair<int, std::size_t>> shape(const std::vector<ConfigWrite>& writes) {
  std::vector<std::pair<int, std::size_t>> out;
  for (const auto& w : writes) out.emplace_back(w.word, w.bytes.size());
  return out;
}

TEST(ConfigImage, TargetHasTheDefaultWordsAndEveryOtherByteAsRead) {
  const auto zone = fresh_zone();
  const auto target = target_image(zone);
  EXPECT_FALSE(first_word_difference(target).has_value());
  for (std::size_t i = 0; i < zone.size(); ++i) {
    // Bytes 20 to 51 and from 96 on hold the slot and key words; the rest must come through
    // unchanged.
    const bool word_byte = (i >= 20 && i < 52) || i >= 96;
    if (!word_byte) {
      EXPECT_EQ(target[i], zone[i]) << "byte " << i;
    }
  }
}

TEST(ConfigImage, OnlyWhatDiffersIsWrittenInTheUnitsTheChipTakes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> changed;  // bytes of the target that the chip holds otherwise
    std::vector<std::pair<int, std::size_t>> writes;  // (word address, bytes)
  };
  // A changed byte i belongs to word i / 4, so byte 31 gives word 7 and byte 90 gives word 22. In
  // blocks 0 and 2 just that word is written. In blocks 1 and 3 one changed byte brings the whole
  // 32-byte block: byte 43 gives a write at word 8.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto to = target_image(fresh_zone());
    auto from = to;
    // Flipping a bit guarantees a difference whatever the byte holds, which storing a fixed value
    // would not.
    for (auto i : c.changed) from[i] ^= 0x01;
    const auto writes = image_writes(from, to);
    EXPECT_EQ(shape(writes), c.writes);
    EXPECT_EQ(after(from, writes), to);
  }
}

// Words 5 to 7 hold the slot words of slots 0 to 5, block 1 those of slots 6 to 15, and block 3
// the key words. The bus address at byte 16 causes no write, because the target keeps it as read.
TEST(ConfigImage, AFreshChipTakesThreeWordsAndTwoBlocks) {
  const auto from = fresh_zone();
  const auto to = target_image(from);
  const auto writes = image_writes(from, to);
  EXPECT_EQ(shape(writes),
            (std::vector<std::pair<int, std::size_t>>{{5, 4}, {6, 4}, {7, 4}, {8, 32}, {24, 32}}));
  EXPECT_EQ(after(from, writes), to);
}

// Takes just the target, with no current zone to compare against, so the same five writes come out
// each time. The first is word 5, which carries the slot words of slots 0 and 1.
TEST(ConfigImage, WordWritesCoverEveryConfigurationWordWhateverTheChipHolds) {
  const auto to = target_image(fresh_zone());
  const auto writes = word_writes(to);
  EXPECT_EQ(shape(writes),
            (std::vector<std::pair<int, std::size_t>>{{5, 4}, {6, 4}, {7, 4}, {8, 32}, {24, 32}}));
  EXPECT_EQ(writes.front().bytes, (std::vector<std::uint8_t>{0x97, 0x20, 0x97, 0x20}));
}

}  // namespace
}  // namespace tarnwick::ecc
