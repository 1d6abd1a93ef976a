#include "keys/secret.hpp"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <botan/mem_ops.h>

#include "fatal.hpp"

namespace keys {

void scrub(void* data, std::size_t size) noexcept { Botan::secure_scrub_memory(data, size); }

namespace secret_storage {

namespace {

// One mapped page; bit i of `used` marks slot i taken. At most 64 slots are used per page, which
// is all of a 4 KiB page and enough on systems with larger pages.
struct Page {
  std::uint8_t* base;
  std::uint64_t used;
  std::size_t slots;
};

class Arena {
 public:
  std::uint8_t* acquire() {
    const std::lock_guard lock(mutex_);
    for (auto& page : pages_) {
      if (auto* slot = take(page)) return slot;
    }
    pages_.push_back(map_page());
    return take(pages_.back());
  }

  void release(std::uint8_t* slot) noexcept {
    const std::lock_guard lock(mutex_);
    for (auto& page : pages_) {
      if (slot < page.base || slot >= page.base + page.slots * slot_size) continue;
      scrub(slot, slot_size);
      page.used &= ~(std::uint64_t{1} << ((slot - page.base) / slot_size));
      return;
    }
    detail::fatal("a secret slot was released that the secret storage never gave out");
  }

 private:
  static std::uint8_t* take(Page& page) {
    const std::uint64_t all =
        page.slots == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << page.slots) - 1;
    const std::uint64_t free = ~page.used & all;
    if (free == 0) return nullptr;
    const int index = std::countr_zero(free);
    page.used |= std::uint64_t{1} << index;
    return page.base + static_cast<std::size_t>(index) * slot_size;
  }

  static Page map_page() {
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const auto length = static_cast<std::size_t>(page_size > 0 ? page_size : 4096);
    void* base =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      detail::fatal(std::string("no memory for secret storage: ") + std::strerror(errno));
    }
    // Both are best effort: without CAP_IPC_LOCK a small RLIMIT_MEMLOCK may refuse the lock, and
    // the secrets are then only kept out of core dumps (and the process is not dumpable anyway).
    (void)::mlock(base, length);
    (void)::madvise(base, length, MADV_DONTDUMP);
    return Page{static_cast<std::uint8_t*>(base), 0, std::min<std::size_t>(length / slot_size, 64)};
  }

  std::mutex mutex_;
  std::vector<Page> pages_;
};

// Never destroyed: secrets in static storage may be released after every other static is gone.
Arena& arena() {
  static auto* const instance = new Arena;
  return *instance;
}

}  // namespace

std::uint8_t* acquire() { return arena().acquire(); }

void release(std::uint8_t* slot) noexcept {
  if (slot != nullptr) arena().release(slot);
}

}  // namespace secret_storage

void protect_process_secrets() noexcept {
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Botan sizes its locked pool from this variable when it first hands out a secure buffer; zero
  // leaves the pool unmade. Setting it here, before any key exists, comes before that first use.
  (void)::setenv("BOTAN_MLOCK_POOL_SIZE", "0", 1);
}

}  // namespace keys
