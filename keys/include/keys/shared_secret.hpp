#pragma once

#include <cstdint>

#include <botan/secmem.h>

namespace keys {

// The 32-byte result of a key agreement (x coordinate of the shared point, big-endian, unhashed).
// Wiped when released.
using SharedSecret = Botan::secure_vector<std::uint8_t>;

}  // namespace keys
