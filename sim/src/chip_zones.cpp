// The chip's zone commands: Read, Write, Lock and UpdateExtra.
#include <algorithm>

#include "chip_rules.hpp"
#include "ecc608_sim/chip.hpp"

namespace ecc608_sim {

using Bytes = std::vector<std::uint8_t>;
using namespace rules;

Bytes Chip::read(const Command& c) {
  if (!c.data.empty() || (c.param1 & ~0x83) != 0) return status_packet(status::parse_error);
  const bool is_32 = (c.param1 & 0x80) != 0;
  const std::size_t len = is_32 ? 32 : 4;
  switch (c.param1 & 0x03) {
    case 0x00: {  // configuration zone: block << 3 | word; always readable
      if (c.param2 > 0x1F) return status_packet(status::parse_error);
      const std::size_t offset = is_32 ? (c.param2 >> 3) * 32 : c.param2 * 4;
      return data_packet(std::span(eeprom_.config).subspan(offset, len));
    }
    case 0x01: {  // OTP zone
      if (c.param2 > 0x0F) return status_packet(status::parse_error);
      if (!eeprom_.data_locked()) return status_packet(status::exec_error);
      const std::size_t offset = is_32 ? (c.param2 >> 3) * 32 : c.param2 * 4;
      return data_packet(std::span(eeprom_.otp).subspan(offset, len));
    }
    case 0x02: {  // data zone: block << 8 | slot << 3 | word
      const std::size_t slot = (c.param2 >> 3) & 0x0F;
      const std::size_t offset = (c.param2 >> 8) * 32 + (is_32 ? 0 : (c.param2 & 7) * 4);
      if ((c.param2 & 0xF000) != 0 || offset >= slot_size(slot)) {
        return status_packet(status::parse_error);
      }
      if (!eeprom_.data_locked()) return status_packet(status::exec_error);
      const std::uint16_t sc = eeprom_.slot_config(slot);
      if (is_secret(sc) || encrypt_read(sc) || is_p256_private(eeprom_.key_config(slot))) {
        return status_packet(status::exec_error);
      }
      Bytes out(len, 0x00);  // a short last block reads as zeros past the slot's end
      const std::size_t valid = std::min(len, slot_size(slot) - offset);
      std::copy_n(eeprom_.data.begin() + static_cast<std::ptrdiff_t>(slot_offset(slot) + offset),
                  valid, out.begin());
      return data_packet(out);
    }
    default: return status_packet(status::parse_error);
  }
}

Bytes Chip::write(const Command& c) {
  if ((c.param1 & ~0xC3) != 0 || (c.param1 & 0x03) == 0x03) {
    return status_packet(status::parse_error);
  }
  const bool is_32 = (c.param1 & 0x80) != 0;
  const bool encrypted = (c.param1 & 0x40) != 0;
  if (encrypted) {
    // An encrypted write needs a TempKey from GenDig, which this chip never has.
    return c.data.size() == 64 ? status_packet(status::exec_error)
                               : status_packet(status::parse_error);
  }
  if (c.data.size() != (is_32 ? 32U : 4U)) return status_packet(status::parse_error);
  switch (c.param1 & 0x03) {
    case 0x00: {
      if (c.param2 > 0x1F) return status_packet(status::parse_error);
      if (eeprom_.config_locked()) return status_packet(settings_.inferred.write_after_config_lock);
      const std::size_t offset = is_32 ? (c.param2 >> 3) * 32 : c.param2 * 4;
      const std::size_t end = offset + c.data.size();
      const bool touches_fixed = offset < 16;
      const bool touches_extra = offset < 88 && end > 84;
      if (touches_fixed || touches_extra) {
        return status_packet(settings_.inferred.write_protected_bytes);
      }
      std::copy(c.data.begin(), c.data.end(), eeprom_.config.begin() + static_cast<std::ptrdiff_t>(offset));
      touched_eeprom();
      return status_packet(status::success);
    }
    case 0x01: {
      if (c.param2 > 0x0F) return status_packet(status::parse_error);
      if (!eeprom_.config_locked() || eeprom_.data_locked() || !is_32) {
        return status_packet(status::exec_error);
      }
      std::copy(c.data.begin(), c.data.end(), eeprom_.otp.begin() + (c.param2 >> 3) * 32);
      touched_eeprom();
      return status_packet(status::success);
    }
    default: {  // data zone: block << 8 | slot << 3 | word
      const std::size_t slot = (c.param2 >> 3) & 0x0F;
      const std::size_t offset = (c.param2 >> 8) * 32 + (is_32 ? 0 : (c.param2 & 7) * 4);
      if ((c.param2 & 0xF000) != 0 || offset >= slot_size(slot)) {
        return status_packet(status::parse_error);
      }
      // A private key enters its slot only through GenKey (PrivWrite is not modelled).
      if (!eeprom_.config_locked() || is_p256_private(eeprom_.key_config(slot))) {
        return status_packet(status::exec_error);
      }
      if (!eeprom_.data_locked()) {
        // While the data zone is open, whole blocks of any other slot.
        if (!is_32) return status_packet(status::exec_error);
      } else if (write_config(eeprom_.slot_config(slot)) != 0 || eeprom_.slot_locked(slot)) {
        // After the lock only WriteConfig Always (0) takes a clear write, of 4 or 32 bytes.
        // Never refuses every write; Encrypt wants the encrypted form, which needs a GenDig
        // TempKey that this chip never has; PubInvalid (1) is refused like Never [inferred].
        return status_packet(status::exec_error);
      }
      const std::size_t valid = std::min(c.data.size(), slot_size(slot) - offset);
      std::copy_n(c.data.begin(), valid,
                  eeprom_.data.begin() + static_cast<std::ptrdiff_t>(slot_offset(slot) + offset));
      touched_eeprom();
      return status_packet(status::success);
    }
  }
}

Bytes Chip::lock(const Command& c) {
  if (!c.data.empty() || (c.param1 & 0x40) != 0 || (c.param1 & 0x03) == 0x03) {
    return status_packet(status::parse_error);
  }
  const bool check_crc = (c.param1 & 0x80) == 0;
  switch (c.param1 & 0x03) {
    case 0x00:
      if (eeprom_.config_locked()) return status_packet(settings_.inferred.lock_already_locked);
      if (check_crc && crc16(eeprom_.config) != c.param2) {
        return status_packet(status::exec_error);
      }
      eeprom_.config[lock_config_byte] = 0x00;
      break;
    case 0x01: {
      if (eeprom_.data_locked()) return status_packet(settings_.inferred.lock_already_locked);
      if (!eeprom_.config_locked()) return status_packet(settings_.inferred.lock_data_before_config);
      if (check_crc) {
        // The summary covers every slot except private keys, then the OTP zone.
        Bytes summary;
        for (std::size_t s = 0; s < slot_count; ++s) {
          if (is_p256_private(eeprom_.key_config(s))) continue;
          const auto first = eeprom_.data.begin() + static_cast<std::ptrdiff_t>(slot_offset(s));
          summary.insert(summary.end(), first, first + static_cast<std::ptrdiff_t>(slot_size(s)));
        }
        summary.insert(summary.end(), eeprom_.otp.begin(), eeprom_.otp.end());
        if (crc16(summary) != c.param2) return status_packet(status::exec_error);
      }
      eeprom_.config[lock_value_byte] = 0x00;
      break;
    }
    default: {  // one slot
      const std::size_t slot = (c.param1 >> 2) & 0x0F;
      if (!eeprom_.data_locked() || eeprom_.slot_locked(slot) ||
          ((eeprom_.key_config(slot) >> 5) & 1U) == 0) {
        return status_packet(status::exec_error);
      }
      if (check_crc) {
        const auto first = eeprom_.data.begin() + static_cast<std::ptrdiff_t>(slot_offset(slot));
        const std::span<const std::uint8_t> content(&*first, slot_size(slot));
        if (crc16(content) != c.param2) return status_packet(status::exec_error);
      }
      const unsigned bits = (eeprom_.config[88] | eeprom_.config[89] << 8) & ~(1U << slot);
      eeprom_.config[88] = static_cast<std::uint8_t>(bits & 0xFF);
      eeprom_.config[89] = static_cast<std::uint8_t>(bits >> 8);
      break;
    }
  }
  touched_eeprom();
  return status_packet(status::success);
}

// UpdateExtra: mode 0 sets configuration byte 84 (UserExtra), mode 1 byte 85 (UserExtraAdd), to
// param2's low byte, each only while it is still 0x00. The high byte is not looked at
// [inferred]. The limited-use counter mode (2) is not modelled.
Bytes Chip::update_extra(const Command& c) {
  if (!c.data.empty() || c.param1 > 0x01) return status_packet(status::parse_error);
  if (!eeprom_.config_locked() && settings_.inferred.update_extra_needs_config_lock) {
    return status_packet(status::exec_error);
  }
  std::uint8_t& byte = eeprom_.config[84 + c.param1];
  if (byte != 0x00) return status_packet(status::exec_error);
  byte = static_cast<std::uint8_t>(c.param2 & 0xFF);
  touched_eeprom();
  return status_packet(status::success);
}

}  // namespace ecc608_sim
