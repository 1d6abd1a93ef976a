// What status makes of a chip's configuration zone and revision.
#include <gtest/gtest.h>

#include <hex/hex.hpp>
#include <secure_element/key_config.hpp>
#include <secure_element/slot_config.hpp>

#include "tarnwick/cmd/status.hpp"
#include "tarnwick/device/chip_status.hpp"

namespace tarnwick {
namespace {

using ecc::ChipState;
using ecc::ConfigZone;

// A zone with the provisioning words in every slot, both zones unlocked, the chip at 96.
ConfigZone provisioned_words() {
  ConfigZone zone{};
  zone[16] = 0xC0;
  zone[86] = zone[87] = 0x55;
  const auto slot = secure_element::SlotConfig::default_value().value();
  const auto key = secure_element::KeyConfig::default_value().value();
  for (std::size_t s = 0; s < 16; ++s) {
    zone[20 + 2 * s] = static_cast<std::uint8_t>(slot >> 8);
    zone[21 + 2 * s] = static_cast<std::uint8_t>(slot);
    zone[96 + 2 * s] = static_cast<std::uint8_t>(key >> 8);
    zone[97 + 2 * s] = static_cast<std::uint8_t>(key);
  }
  return zone;
}

struct StateCase {
  const char* name;
  bool config_locked;
  bool data_locked;
  bool other_words;  // slot 7's key configuration word is not the provisioning one
  bool slot_has_key;
  ChipState state;
};

class StateOfAChip : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateOfAChip, FollowsTheLocksTheWordsAndTheKey) {
  const auto& c = GetParam();
  ConfigZone zone = provisioned_words();
  if (c.config_locked) zone[87] = 0x00;
  if (c.data_locked) zone[86] = 0x00;
  if (c.other_words) zone[96 + 2 * 7] = 0x13;
  EXPECT_EQ(ecc::chip_state(zone, c.slot_has_key), c.state);
  EXPECT_EQ(ecc::slots_as_provisioned(zone), c.other_words ? 15 : 16);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateOfAChip,
    ::testing::Values(
        StateCase{"Blank", false, false, false, false, ChipState::Blank},
        StateCase{"BlankWithOtherWords", false, false, true, false, ChipState::Blank},
        StateCase{"Configured", true, false, false, true, ChipState::Configured},
        StateCase{"Provisioned", true, true, false, true, ChipState::Provisioned},
        StateCase{"LockedWithoutKey", true, true, false, false, ChipState::LockedWithoutKey},
        StateCase{"ForeignBeforeTheDataLock", true, false, true, false, ChipState::Foreign},
        StateCase{"ForeignWithAKey", true, true, true, true, ChipState::Foreign}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChipModeCase {
  const char* name;
  std::uint8_t chip_mode;
  std::uint8_t user_extra_address;  // byte 85
  int address;
  const char* watchdog;
  const char* clock_divider;
};

class ChipMode : public ::testing::TestWithParam<ChipModeCase> {};

TEST_P(ChipMode, GivesTheAddressWatchdogAndClockDivider) {
  const auto& c = GetParam();
  ConfigZone zone = provisioned_words();
  zone[19] = c.chip_mode;
  zone[85] = c.user_extra_address;
  const auto doc = cmd::status::document(
      ecc::Status{ChipState::Blank, {0x00, 0x00, 0x60, 0x02}, std::vector<std::uint8_t>(9), zone,
                  std::nullopt});
  EXPECT_EQ(doc["i2c_address"], c.address);
  EXPECT_EQ(doc["watchdog"], c.watchdog);
  EXPECT_EQ(doc["clock_divider"], c.clock_divider);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChipMode,
    ::testing::Values(ChipModeCase{"Default", 0x00, 0x6A, 96, "1.3 s", "0x00"},
                      ChipModeCase{"LongWatchdogSlowerClock", 0x2C, 0x00, 96, "13 s", "0x28"},
                      ChipModeCase{"SlowestClock", 0x68, 0x00, 96, "1.3 s", "0x68"},
                      ChipModeCase{"AddressFromUserExtraAdd", 0x01, 0x6A, 53, "1.3 s", "0x00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PartName, NeedsTheEcc608FamilyByteAndARevisionFromA) {
  const std::pair<std::vector<std::uint8_t>, std::optional<std::string_view>> cases[] = {
      {{0x00, 0x00, 0x60, 0x02}, "ECC608A"}, {{0x00, 0x00, 0x60, 0x03}, "ECC608B"},
      {{0x00, 0x00, 0x60, 0x07}, "ECC608B"}, {{0x00, 0x00, 0x60, 0x01}, std::nullopt},
      {{0xde, 0xad, 0xbe, 0xef}, std::nullopt},  // last byte above 02, another family byte
      {{0x00, 0x00, 0x50, 0x03}, std::nullopt},  {{0x00, 0x60, 0x02}, std::nullopt},
      {{}, std::nullopt}};
  for (const auto& [revision, part] : cases) {
    EXPECT_EQ(ecc::part_name(revision), part) << hex::encode(revision);
  }
}

}  // namespace
}  // namespace tarnwick
