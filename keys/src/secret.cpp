#include "keys/secret.hpp"

#include <botan/mem_ops.h>

namespace keys {

void scrub(void* data, std::size_t size) noexcept { Botan::secure_scrub_memory(data, size); }

}  // namespace keys
