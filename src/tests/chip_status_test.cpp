// What status makes of a chip's configuration zone and revision.
#include <gtest/gtest.h>

#include <chip_zone/provisioned.hpp>
#include <hex/hex.hpp>

#include "tarnwick/cmd/status.hpp"
#include "tarnwick/device/chip_status.hpp"

namespace tarnwick {
namespace {

using chip_zone::Locks;
using ecc::ChipState;
using ecc::SlotHolds;
using secure_element::ConfigZone;

// One row: the locks, the words and the slot's content that go in, and the state that must come
// out. The name becomes part of the test's name, so it must be unique and alphanumeric.
struct StateCase {
  const char* name;
  bool config_locked;
  bool data_locked;
  bool other_words;  // slot 7's key configuration word is not the provisioning one
  SlotHolds slot;
  ChipState state;
};

class StateOfAChip : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateOfAChip, FollowsTheLocksTheWordsAndTheKey) {
  const auto& c = GetParam();
  // The data lock is looked at first, so a row with data_locked set gets both locks whatever
  // config_locked says.
  auto bytes = chip_zone::provisioned(c.data_locked     ? Locks::Both
                                      : c.config_locked ? Locks::Config
                                                        : Locks::None);
  // The words start at byte 96, two bytes for each slot, so slot 7's word begins at 96 + 14 = 110.
  // Changing that one byte spoils one slot only, hence the count of 15 below.
  if (c.other_words) bytes[96 + 2 * 7] = 0x13;
  const ConfigZone zone(bytes);
  EXPECT_EQ(ecc::chip_state(zone, c.slot), c.state);
  EXPECT_EQ(zone.slots_as_provisioned(), c.other_words ? 15 : 16);
}

// The order of precedence shows in the rows: with no lock set, other words still give Blank; once
// the configuration is locked they give Foreign, even with a key in the slot and both locks set.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateOfAChip,
    ::testing::Values(
        StateCase{"Blank", false, false, false, SlotHolds::Nothing, ChipState::Blank},
        StateCase{"BlankWithOtherWords", false, false, true, SlotHolds::Nothing, ChipState::Blank},
        StateCase{"Configured", true, false, false, SlotHolds::Key, ChipState::Configured},
        StateCase{"Provisioned", true, true, false, SlotHolds::Key, ChipState::Provisioned},
        StateCase{"LockedWithoutKey", true, true, false, SlotHolds::Nothing,
                  ChipState::LockedWithoutKey},
        StateCase{"UncompactableKey", true, true, false, SlotHolds::UncompactableKey,
                  ChipState::UncompactableKey},
        StateCase{"ForeignBeforeTheDataLock", true, false, true, SlotHolds::Nothing,
                  ChipState::Foreign},
        StateCase{"ForeignWithAKey", true, true, true, SlotHolds::Key, ChipState::Foreign}),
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

// Only bytes 19 and 85 vary; the state, revision and serial number are fixed filler that the three
// checked fields do not depend on.
TEST_P(ChipMode, GivesTheAddressWatchdogAndClockDivider) {
  const auto& c = GetParam();
  auto bytes = chip_zone::provisioned(Locks::None);
  bytes[19] = c.chip_mode;
  bytes[85] = c.user_extra_address;
  const auto doc = cmd::status::document(
      ecc::Status{ChipState::Blank, {0x00, 0x00, 0x60, 0x02}, std::vector<std::uint8_t>(9),
                  ConfigZone(bytes), std::nullopt});
  EXPECT_EQ(doc["i2c_address"], c.address);
  EXPECT_EQ(doc["watchdog"], c.watchdog);
  EXPECT_EQ(doc["clock_divider"], c.clock_divider);
}

// 0x2C has bit 2 set, which gives the 13 s watchdog, and its upper five bits are the divider,
// 0x28. In 0x68 bit 2 is clear. Bit 0 makes byte 85 count: 0x6A is 106, halved to 53. The first
// row has the same byte 85 with bit 0 clear and stays at 96.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChipMode,
    ::testing::Values(ChipModeCase{"Default", 0x00, 0x6A, 96, "1.3 s", "0x00"},
                      ChipModeCase{"LongWatchdogSlowerClock", 0x2C, 0x00, 96, "13 s", "0x28"},
                      ChipModeCase{"SlowestClock", 0x68, 0x00, 96, "1.3 s", "0x68"},
                      ChipModeCase{"AddressFromUserExtraAdd", 0x01, 0x6A, 53, "1.3 s", "0x00"}),
    [](const auto& info) { return std::string(info.param.name); });

// The third byte must be 0x60; a fourth byte of 02 is an A, 03 and 07 are a B, and 01 is no known
// part. Revisions of three bytes or none must give no name rather than be read past their end.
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
