// Where secrets live in memory: the secret-storage pages must be locked (where the system allows
// locking) and left out of core dumps, and the process set up as the executable sets itself up
// must be undumpable and hold no more locked memory than those pages. This binary has its own main
// so that the process protection runs before anything else, as in the executable.

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex.hpp"
#include "keys/keypair.hpp"
#include "keys/secret.hpp"

namespace keys {
namespace {

using namespace keys::test_support;

// One /proc/self/smaps entry: its "Locked:" size and its VmFlags ("lo" locked, "dd" not dumped).
struct Mapping {
  long locked_kb = -1;
  std::vector<std::string> flags;
  bool has_flag(const std::string& flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  }
};

std::optional<Mapping> mapping_of(const void* address) {
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  Mapping mapping;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream header(line);
    // Header lines are "start-end perms ...", in hex; field lines begin with a capitalised key.
    if (header >> std::hex >> start >> dash >> end && dash == '-') {
      if (inside) return mapping;
      inside = start <= target && target < end;
      continue;
    }
    if (!inside) continue;
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Locked:") fields >> mapping.locked_kb;
    if (key == "VmFlags:") {
      for (std::string flag; fields >> flag;) mapping.flags.push_back(flag);
    }
  }
  if (inside) return mapping;
  return std::nullopt;
}

// Whether this process may lock a page at all (RLIMIT_MEMLOCK, CAP_IPC_LOCK).
long status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Whether an mlock here really locks: a success must show in VmLck, since a sanitizer runtime
// answers mlock with success and locks nothing.
bool system_allows_locking() {
  const long page = ::sysconf(_SC_PAGESIZE);
  void* probe = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const long before = status_kb("VmLck");
  const bool locked = ::mlock(probe, page) == 0 && status_kb("VmLck") > before;
  ::munmap(probe, page);
  return locked;
}

TEST(ProcessProtection, MakesTheProcessUndumpable) {
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

// Botan's own pool would lock hundreds of kilobytes on its first secure buffer; with it off, the
// only locked memory is the secret storage, a page or two.
TEST(ProcessProtection, LeavesBotansLockedPoolUnmade) {
  if (!system_allows_locking()) GTEST_SKIP() << "this process may not lock memory here";
  auto keypair = Keypair::try_from(
      hex("00c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
  ASSERT_TRUE(keypair.has_value());
  ASSERT_TRUE(keypair->sign(Bytes{1, 2, 3}).has_value());
  const Botan::secure_vector<std::uint8_t> buffer(64, 1);
  const long locked = status_kb("VmLck");
  ASSERT_GE(locked, 0) << "no VmLck in /proc/self/status";
  // Alone (as ctest runs it) or first in this file, the secret storage has mapped one page here.
  EXPECT_LE(locked, 2 * ::sysconf(_SC_PAGESIZE) / 1024)
      << "more memory locked than the secret storage";
}

TEST(SecretStorage, KeepsItsPagesOutOfCoreDumps) {
  const SecretBytes<32> secret;
  const auto mapping = mapping_of(secret.view().data());
  ASSERT_TRUE(mapping.has_value()) << "no mapping holds the secret";
  EXPECT_TRUE(mapping->has_flag("dd")) << "secret storage would be written to a core dump";
}

TEST(SecretStorage, LocksItsPagesWhereTheSystemAllows) {
  if (!system_allows_locking()) GTEST_SKIP() << "this process may not lock memory here";
  const SecretBytes<64> secret;
  const auto mapping = mapping_of(secret.view().data());
  ASSERT_TRUE(mapping.has_value()) << "no mapping holds the secret";
  EXPECT_TRUE(mapping->has_flag("lo")) << "secret storage is not locked";
  EXPECT_GT(mapping->locked_kb, 0) << "no locked memory in the secret storage mapping";
}

TEST(SecretStorage, KeyPairSecretsLiveInTheProtectedPages) {
  auto p256 = Keypair::try_from(
      hex("00c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
  ASSERT_TRUE(p256.has_value());
  const auto ed = Keypair::generate(KeyTag{});
  for (const auto* secret : {std::get<ecc_compact::Keypair>(p256->repr()).secret().data(),
                             std::get<ed25519::Keypair>(ed.repr()).private_key().data()}) {
    const auto mapping = mapping_of(secret);
    ASSERT_TRUE(mapping.has_value());
    EXPECT_TRUE(mapping->has_flag("dd"));
  }
}

TEST(SecretStorage, ReusesReleasedSlotsAndHandsThemOutZeroed) {
  std::vector<SecretBytes<64>> many(200);  // more than one page's slots
  std::set<const std::uint8_t*> slots;
  for (auto& s : many) {
    std::fill(s.data().begin(), s.data().end(), 0xA5);
    slots.insert(s.view().data());
  }
  ASSERT_EQ(slots.size(), many.size()) << "two secrets share a slot";
  many.clear();
  const SecretBytes<64> again;
  EXPECT_TRUE(slots.contains(again.view().data())) << "released slots are not reused";
  for (auto byte : again.view()) ASSERT_EQ(byte, 0) << "a reused slot still holds old bytes";
}

}  // namespace
}  // namespace keys

int main(int argc, char** argv) {
  keys::protect_process_secrets();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
