// Data-zone writes by slot configuration and lock state, and UpdateExtra.
#include <string>

#include "chip_fixture.hpp"

namespace ecc608_sim::testing {
namespace {

const Bytes ok = status_packet(status::success);
const Bytes exec_error = status_packet(status::exec_error);
const Bytes parse_error = status_packet(status::parse_error);

enum class Locks { None, Config, Both };

Eeprom with_locks(Eeprom e, Locks locks) {
  if (locks != Locks::None) e.config[lock_config_byte] = 0x00;
  if (locks == Locks::Both) e.config[lock_value_byte] = 0x00;
  return e;
}

// --- Write to the data zone --------------------------------------------------------------------

// Slot configuration bytes as the chip stores them: the second byte's high nibble is WriteConfig.
constexpr std::uint8_t always = 0x0F, never = 0x2F, encrypt = 0x4F;
constexpr std::uint8_t data_key_config = 0x3C;   // not private, not P-256
constexpr std::uint8_t p256_private_key = 0x33;  // private P-256 key

struct WriteCase {
  const char* name;
  Locks locks;
  std::size_t slot;
  std::uint8_t slot_config_low;  // the first byte; 0x8F sets IsSecret, which writes ignore
  std::uint8_t write_config;     // the second byte
  std::uint8_t key_config;
  std::uint16_t block, word;
  bool is_32;
  Bytes expected;
  bool slot_locked = false;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class DataWrite : public ChipFixture, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(DataWrite, FollowsTheSlotsWriteConfigAndTheLocks) {
  const WriteCase& w = GetParam();
  Eeprom e = with_locks(blank_eeprom(), w.locks);
  e.config[20 + 2 * w.slot] = w.slot_config_low;
  e.config[21 + 2 * w.slot] = w.write_config;
  e.config[96 + 2 * w.slot] = w.key_config;
  if (w.slot_locked) e.config[88 + w.slot / 8] &= static_cast<std::uint8_t>(~(1U << (w.slot % 8)));
  auto chip = make(e);

  Bytes data(w.is_32 ? 32 : 4);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto address = static_cast<std::uint16_t>(w.block << 8 | w.slot << 3 | w.word);
  EXPECT_EQ(cmd(*chip, 0x12, w.is_32 ? 0x82 : 0x02, address, data), w.expected);

  // Stored where the address points when accepted (a short last block keeps what fits), and
  // nothing anywhere when refused.
  Eeprom after = e;
  if (w.expected == ok) {
    const std::size_t offset = w.block * 32 + (w.is_32 ? 0 : w.word * 4);
    const std::size_t fits = std::min(data.size(), slot_size(w.slot) - offset);
    std::copy_n(data.begin(), fits,
                after.data.begin() + static_cast<std::ptrdiff_t>(slot_offset(w.slot) + offset));
  }
  EXPECT_EQ(chip->eeprom().data, after.data);
}

INSTANTIATE_TEST_SUITE_P(
    Chip, DataWrite,
    ::testing::Values(
        // After the data lock the slot's WriteConfig decides.
        WriteCase{"AlwaysWholeBlock", Locks::Both, 4, 0x8F, always, data_key_config, 0, 0, true, ok},
        WriteCase{"AlwaysWord", Locks::Both, 4, 0x8F, always, data_key_config, 0, 3, false, ok},
        WriteCase{"AlwaysWordInALaterBlock", Locks::Both, 9, 0x0F, always, data_key_config, 1, 7,
                  false, ok},
        WriteCase{"AlwaysShortLastBlock", Locks::Both, 9, 0x0F, always, data_key_config, 2, 0, true, ok},
        WriteCase{"NeverAfterDataLock", Locks::Both, 9, 0x0F, never, data_key_config, 0, 0, true,
                  exec_error},
        WriteCase{"EncryptInTheClear", Locks::Both, 9, 0x0F, encrypt, data_key_config, 0, 0, true,
                  exec_error},
        WriteCase{"AlwaysButSlotLocked", Locks::Both, 9, 0x0F, always, data_key_config, 0, 0, true,
                  exec_error, true},
        WriteCase{"PrivateKeyAfterDataLock", Locks::Both, 2, 0x8F, always, p256_private_key, 0, 0,
                  true, exec_error},
        // Before the data lock: whole blocks of any slot but a private key.
        WriteCase{"NeverBeforeDataLock", Locks::Config, 9, 0x0F, never, data_key_config, 0, 0, true, ok},
        WriteCase{"WordBeforeDataLock", Locks::Config, 9, 0x0F, always, data_key_config, 0, 0, false,
                  exec_error},
        WriteCase{"PrivateKeyBeforeDataLock", Locks::Config, 2, 0x8F, always, p256_private_key, 0, 0,
                  true, exec_error},
        WriteCase{"BeforeConfigLock", Locks::None, 9, 0x0F, always, data_key_config, 0, 0, true,
                  exec_error},
        // An address past the slot is malformed whatever the state.
        WriteCase{"BlockPastTheSlot", Locks::Both, 4, 0x8F, always, data_key_config, 2, 0, true,
                  parse_error},
        WriteCase{"WordPastTheSlot", Locks::Both, 4, 0x8F, always, data_key_config, 1, 1, false,
                  parse_error}),
    [](const auto& info) { return std::string(info.param.name); });

// --- UpdateExtra ---------------------------------------------------------------------------------

struct UpdateExtraCase {
  const char* name;
  Locks locks;
  std::uint8_t mode;
  std::uint8_t first_value, second_value;
  Bytes first, second;
  std::uint8_t byte84, byte85;  // afterwards
  bool needs_config_lock = false;
};
void PrintTo(const UpdateExtraCase& c, std::ostream* os) { *os << c.name; }

class UpdateExtra : public ChipFixture, public ::testing::WithParamInterface<UpdateExtraCase> {};

TEST_P(UpdateExtra, SetsItsByteOnceOnly) {
  const UpdateExtraCase& u = GetParam();
  Settings s;
  s.inferred.update_extra_needs_config_lock = u.needs_config_lock;
  auto chip = make(with_locks(blank_eeprom(), u.locks), {}, s);
  EXPECT_EQ(cmd(*chip, 0x20, u.mode, u.first_value), u.first);
  EXPECT_EQ(cmd(*chip, 0x20, u.mode, u.second_value), u.second);
  EXPECT_EQ(chip->eeprom().config[84], u.byte84);
  EXPECT_EQ(chip->eeprom().config[85], u.byte85);
  // Bytes 84 and 85 read back through the lock word as any host sees them.
  EXPECT_EQ(payload(cmd(*chip, 0x02, 0x00, 0x15))[0], u.byte84);
}

INSTANTIATE_TEST_SUITE_P(
    Chip, UpdateExtra,
    ::testing::Values(
        UpdateExtraCase{"UserExtraAfterConfigLock", Locks::Config, 0, 0x5A, 0x33, ok, exec_error, 0x5A, 0},
        UpdateExtraCase{"UserExtraAddAfterDataLock", Locks::Both, 1, 0xB0, 0xC0, ok, exec_error, 0, 0xB0},
        UpdateExtraCase{"BeforeConfigLock", Locks::None, 0, 0x5A, 0x33, ok, exec_error, 0x5A, 0},
        UpdateExtraCase{"BeforeConfigLockWhenTheLockIsRequired", Locks::None, 1, 0xB0, 0xB0,
                        exec_error, exec_error, 0, 0, true},
        UpdateExtraCase{"ZeroLeavesTheByteOpen", Locks::Config, 0, 0x00, 0x77, ok, ok, 0x77, 0},
        UpdateExtraCase{"LimitedUseCounterMode", Locks::Config, 2, 0x00, 0x00, parse_error,
                        parse_error, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ecc608_sim::testing
