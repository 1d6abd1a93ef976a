#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace ecc608_sim {

// What a link handed on to the chip, for whoever watches the line (a test, a simulated system).
struct LinkEvent {
  enum class Kind {
    Wake,     // a wake token; `taken`: the chip heard it as one
    Command,  // a whole command packet, count through CRC, in `bytes`; `taken`: the chip took it
    Fetch,    // the host asked for the reply (an I2C read, a transmit flag); `taken`: the chip
              // answered, with `bytes`
    Sleep,
    Idle,
  };
  Kind kind;
  bool taken = true;
  std::vector<std::uint8_t> bytes;
};

using LinkObserver = std::function<void(const LinkEvent&)>;

}  // namespace ecc608_sim
