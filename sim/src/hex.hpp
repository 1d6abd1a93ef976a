#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace ecc608_sim {

// Bytes as lowercase hex pairs separated by blanks, for the bus logs.
inline std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

}  // namespace ecc608_sim
