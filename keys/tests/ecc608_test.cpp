/*
 * Checks handles to an ECC608 chip and the key pairs that use them. The first test needs no
 * simulator; the rest is built only with KEYS_HAVE_SIM. Tests on a silent simulated chip cover
 * which chip a command reaches and when the program must stop, and one on a locked node covers
 * waiting. The ChipKeyPair fixture then gives each test a provisioned chip with a good key, an
 * unusable key and an empty slot. Access goes through EccHandle::with_ecc(), which lends the
 * driver to a callback for one operation.
 */
#include "keys/ecc608.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex.hpp"
#include "keys/keypair.hpp"
#include "secure_element/ecc.hpp"
#include "secure_element/system.hpp"

#ifdef KEYS_HAVE_SIM
#include "chip_zone/provisioned.hpp"
#include "ecc608_sim/simulated_system.hpp"
#endif

namespace keys::ecc608 {
namespace {

using namespace keys::test_support;

// Two failures with different causes: a path that the driver does not accept as an address, and a
// well-formed one with no device behind it. The second counts on the machine having no I2C bus
// 250.
TEST(ChipHandle, FailedOpenReportsTheDriverError) {
  const auto result = EccHandle::open("/dev/not-a-chip", 0x60, secure_element::linux_system());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "ecc608 error");
  EXPECT_EQ(result.error().causes(), std::vector<std::string>{"invalid ecc address"});
  // A missing i2c-dev node is an I/O error of the driver.
  const auto missing = EccHandle::open("/dev/i2c-250", 0x60, secure_element::linux_system());
  ASSERT_FALSE(missing.has_value());
  // Only the first cause is compared, so whatever may follow it does not matter here.
  EXPECT_EQ(missing.error().causes().front(), "io error");
}

#ifdef KEYS_HAVE_SIM

using ecc608_sim::SimulatedSystem;

// The curve's generator, a valid key for tests whose chip cannot supply one.
PublicKey generator_key() {
  return PublicKey(Network::Main, *ecc_compact::PublicKey::from_bytes(
                                      concat(concat(hex("04"), hex(p256_gx)), hex(p256_gy))));
}

// A chip on the single-wire link at `path` that never answers: enough to open a handle and to
// watch what reaches which chip.
SimulatedSystem silent_chip(const std::string& path = "/dev/ttySIM0") {
  ecc608_sim::Faults faults;
  faults.silent = true;
  return SimulatedSystem::swi(path).faults(faults).build();
}

// Returns null after a recorded failure, so callers check the handle before using it.
std::shared_ptr<EccHandle> open_on(const SimulatedSystem& sim) {
  auto handle = EccHandle::open(sim.path(), 0, sim.system());
  EXPECT_TRUE(handle.has_value()) << handle.error().message();
  return handle ? *handle : nullptr;
}

// Two handles are open at once and the key pair gets the second. Code that kept a single handle
// for the whole process would send the command to the first chip and fail here.
TEST(ChipHandle, KeyPairsReachTheChipTheyWereMadeFrom) {
  const auto first_sim = silent_chip("/dev/ttyFIRST");
  const auto second_sim = silent_chip("/dev/ttySECOND");
  const auto first = open_on(first_sim);
  const auto second = open_on(second_sim);
  ASSERT_TRUE(first && second);
  // One open file on each simulator shows that the second open neither replaced nor reused the
  // first.
  EXPECT_EQ(first_sim.open_files(), 1u);
  EXPECT_EQ(second_sim.open_files(), 1u);
  // The silent chip fails the signature; what matters is where the command went.
  (void)Keypair(second, generator_key(), 0).try_sign(bytes_of("m"));
  EXPECT_TRUE(first_sim.heard().empty());
  EXPECT_FALSE(second_sim.heard().empty());
}

TEST(ChipHandle, ChipKeptByAnotherProcessMakesTheOperationFailAsBusy) {
  const auto sim = SimulatedSystem::swi("/dev/ttyFAKE").build();
  const auto chip = open_on(sim);
  ASSERT_TRUE(chip);
  // Another process's open file of the node, holding the chip.
  const auto other = sim.system()->open(sim.path(), 0);
  ASSERT_TRUE(other.has_value());
  // The lock has to be taken before with_ecc() is called; otherwise the callback would simply run.
  ASSERT_EQ(sim.system()->try_lock(*other, secure_element::AdvisoryLock::Device), true);
  // The wait is measured on the simulator's clock, so it has to be read before the attempt.
  const auto before = sim.clock();
  bool ran = false;
  const auto busy = chip->with_ecc([&](secure_element::Ecc&) -> Result<int> {
    ran = true;
    return 1;
  });
  // The callback must not touch the chip while another process holds it, not even after the wait
  // has run out.
  EXPECT_FALSE(ran);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "ecc608 error");
  EXPECT_EQ(busy.error().causes(),
            (std::vector<std::string>{
                "device busy",
                "/dev/ttyFAKE is in use by another process; gave up after waiting 20 s"}));
  EXPECT_GE(sim.clock() - before, secure_element::device_wait);
  // The driver's own error type comes back unchanged.
  const auto raw =
      chip->with_ecc([](secure_element::Ecc&) -> secure_element::Result<int> { return 1; });
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error(), secure_element::Error::busy("/dev/ttyFAKE"));
  sim.system()->unlock(*other, secure_element::AdvisoryLock::Device);
  // Being busy does not last: once the lock is released, the same handle works again, unlike a
  // poisoned one.
  EXPECT_EQ(chip->with_ecc([](secure_element::Ecc&) { return 7; }), 7);
}

// The statement runs in a child process and must end it with "poisoned" in its error output. The
// exit codes 3 to 5 mark a step that went wrong earlier; such an exit prints no matching text and
// so fails the test. They stand in for ASSERT macros, which would return from the statement,
// something a death test does not accept.
TEST(ChipHandleDeathTest, AnOperationThatThrowsPoisonsTheLock) {
  EXPECT_DEATH(
      {
        const auto sim = silent_chip();
        const auto chip = open_on(sim);
        if (!chip) std::exit(3);
        if (chip->with_ecc([](secure_element::Ecc&) { return 7; }) != 7) std::exit(4);
        try {
          // The exception leaves with_ecc() and is caught, so the program goes on. Only the next
          // with_ecc() call has to stop it.
          chip->with_ecc([](secure_element::Ecc&) -> int { throw std::runtime_error("abnormal end"); });
        } catch (const std::runtime_error&) {
        }
        if (!chip->poisoned()) std::exit(5);
        chip->with_ecc([](secure_element::Ecc&) { return 0; });
      },
      "poisoned");
}

// The callback is lent the driver of one chip but names the handle of the other. The resulting key
// pair would hold a public key read from one chip and send its commands to another.
TEST(ChipHandleDeathTest, AKeyPairReadThroughAnotherChipsHandleStopsTheProgram) {
  EXPECT_DEATH(
      {
        const auto sim_a = silent_chip("/dev/ttyA");
        const auto sim_b = silent_chip("/dev/ttyB");
        const auto chip = open_on(sim_a);
        const auto other = open_on(sim_b);
        if (!chip || !other) std::exit(3);
        other->with_ecc([&](secure_element::Ecc& held) {
          // Both chips are silent, so a read could only return an error. Ending the program takes
          // the check on the handle.
          return Keypair::from_ecc_slot(chip, held, Network::Main, 0).has_value();
        });
      },
      "another chip");
}

// The public key and tag are known outside the chip and can be asked for; the full key bytes would
// need the private half.
TEST(ChipKeyPairDeathTest, HasNoKeyBytes) {
  const auto sim = silent_chip();
  const keys::Keypair chip(Keypair(open_on(sim), generator_key(), 0));
  EXPECT_EQ(chip.key_tag(), (KeyTag{Network::Main, KeyType::EccCompact}));
  EXPECT_DEATH(chip.to_vec(), "not supported");
}

// RFC 6979 A.2.5's key (compactable point) in slot 0; n - 1 (point -G, not compactable) in slot 1;
// slot 2 configured but empty.
const Bytes slot0_key = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
// Just the x coordinate, which is all that a compact key's bytes hold.
const std::string slot0_x = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
const Bytes slot1_key = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");

// Writes the keys straight into the simulated memory, without sending commands. Only slots 0 and 1
// are marked as holding a key, so operations on slot 2 fail in the chip.
ecc608_sim::Eeprom provisioned() {
  auto e = ecc608_sim::blank_eeprom(ecc608_sim::default_serial, ecc608_sim::default_revision,
                                    /*i2c=*/false);
  e.config = chip_zone::provisioned(chip_zone::Locks::Both, /*i2c=*/false);
  std::copy(slot0_key.begin(), slot0_key.end(), e.keys[0].begin());
  std::copy(slot1_key.begin(), slot1_key.end(), e.keys[1].begin());
  e.has_key[0] = e.has_key[1] = true;
  return e;
}

// The provisioned chip on the single-wire link, in this process; each test gets a fresh one.
class ChipKeyPair : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = EccHandle::open(sim_.path(), 0, sim_.system());
    // A fatal failure in SetUp() skips the test body, so tests can use chip() without checking it
    // for null.
    ASSERT_TRUE(opened) << opened.error().causes().back();
    chip_ = std::move(*opened);
  }

  ecc608_sim::Chip& sim_chip() const { return sim_.chip(); }
  const std::shared_ptr<EccHandle>& chip() const { return chip_; }

  // For slots expected to hold a usable key. from_ecc_slot() gets the driver that with_ecc() has
  // lent and, beside it, the handle the key pair will keep; both must belong to the same chip.
  Keypair slot_keypair(std::uint8_t slot, Network network = Network::Main) const {
    auto keypair = chip()->with_ecc([&](secure_element::Ecc& ecc) {
      return Keypair::from_ecc_slot(chip(), ecc, network, slot);
    });
    EXPECT_TRUE(keypair.has_value()) << keypair.error().message();
    return std::move(*keypair);
  }

  // Hands the error back instead of recording a failure, for slots that are expected to be
  // refused.
  Result<Keypair> read_slot(std::uint8_t slot) const {
    return chip()->with_ecc([&](secure_element::Ecc& ecc) {
      return Keypair::from_ecc_slot(chip(), ecc, Network::Main, slot);
    });
  }

 private:
  // Declared before chip_ so that it is destroyed after it: the handle is released while the
  // simulator still exists.
  ecc608_sim::SimulatedSystem sim_ =
      ecc608_sim::SimulatedSystem::swi().eeprom(provisioned()).build();
  std::shared_ptr<EccHandle> chip_;
};

// The network is not read from the chip but comes from the caller, so asking for Test has to show
// in the tag.
TEST_F(ChipKeyPair, ReadsTheSlotsPublicKey) {
  const auto keypair = slot_keypair(0, Network::Test);
  EXPECT_EQ(to_hex(keypair.public_key().key_bytes()), slot0_x);
  EXPECT_EQ(keypair.key_tag(), (KeyTag{Network::Test, KeyType::EccCompact}));
  EXPECT_EQ(keypair.slot(), 0);
}

TEST_F(ChipKeyPair, RefusesASlotWhosePointIsNotCompactableAndLeavesItAlone) {
  const auto keypair = read_slot(1);
  ASSERT_FALSE(keypair.has_value());
  EXPECT_EQ(keypair.error().message(), "decode error");
  EXPECT_EQ(keypair.error().causes(), std::vector<std::string>{"not a compact key"});
  // Compares the stored private key, so a refusal that replaced it with a fresh key would be
  // noticed.
  EXPECT_EQ(Bytes(sim_chip().eeprom().keys[1].begin(), sim_chip().eeprom().keys[1].end()),
            slot1_key);
}

TEST_F(ChipKeyPair, EmptySlotIsAChipError) {
  // Fails in the chip itself, while slot 1 above is read and then refused for its point.
  const auto keypair = read_slot(2);
  ASSERT_FALSE(keypair.has_value());
  EXPECT_EQ(keypair.error().message(), "ecc608 error");
  EXPECT_EQ(keypair.error().causes(), std::vector<std::string>{"ecc error ExecError"});
}

TEST_F(ChipKeyPair, SignaturesVerifyUnderTheSlotsPublicKey) {
  const keys::Keypair keypair(slot_keypair(0));
  const auto message = bytes_of("self-test");
  const auto signature = keypair.sign(message);
  ASSERT_TRUE(signature.has_value()) << signature.error().message();
  EXPECT_TRUE(keypair.public_key().verify(message, *signature).has_value());
  // The counterpart to the check above: a verify() that accepted everything would pass that one.
  EXPECT_FALSE(keypair.public_key().verify(bytes_of("other"), *signature).has_value());
}

TEST_F(ChipKeyPair, SigningFailureCarriesTheDriverErrorAsReason) {
  // Built by hand with slot 0's public key, because reading the empty slot 2 would already fail
  // and leave no key pair to sign with.
  const Keypair empty(chip(), slot_keypair(0).public_key(), 2);
  const auto signature = empty.try_sign(bytes_of("m"));
  ASSERT_FALSE(signature.has_value());
  EXPECT_EQ(signature.error().message(), "signature error: ecc error ExecError");
  // Through the general key pair the signature error becomes a cause itself. Its text already
  // includes the driver's, which then follows again as the next cause.
  const auto as_error = keys::Keypair(Keypair(empty)).sign(bytes_of("m"));
  ASSERT_FALSE(as_error.has_value());
  EXPECT_EQ(as_error.error().causes(),
            (std::vector<std::string>{"signature error: ecc error ExecError", "ecc error ExecError"}));
}

// Each side combines its own private key with the other's public key, and both must arrive at the
// same secret. The software side thus checks the chip's result independently.
TEST_F(ChipKeyPair, KeyAgreementMatchesASoftwareKeyPair) {
  const keys::Keypair chip(slot_keypair(0));
  const auto software = keys::Keypair::generate({Network::Main, KeyType::EccCompact});
  const auto on_chip = chip.ecdh(software.public_key());
  const auto in_software = software.ecdh(chip.public_key());
  ASSERT_TRUE(on_chip.has_value()) << on_chip.error().message();
  ASSERT_TRUE(in_software.has_value());
  EXPECT_EQ(to_hex(*on_chip), to_hex(*in_software));
}

TEST_F(ChipKeyPair, KeyAgreementWithAnEd25519PeerSendsNothing) {
  const auto chip = slot_keypair(0);
  const auto ed = keys::Keypair::generate({Network::Main, KeyType::Ed25519});
  // Taken after slot_keypair(), which has already sent commands to read the public key.
  const unsigned before = sim_chip().commands_received();
  const auto result = chip.ecdh(ed.public_key());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "invalid curve error");
  // An unchanged count shows that the peer's key type is refused before anything goes to the chip.
  EXPECT_EQ(sim_chip().commands_received(), before);
}

TEST_F(ChipKeyPair, KeyAgreementFailureIsAnEcc608Error) {
  const Keypair empty(chip(), slot_keypair(0).public_key(), 2);
  const auto peer = keys::Keypair::generate({Network::Main, KeyType::EccCompact});
  const auto result = empty.ecdh(peer.public_key());
  ASSERT_FALSE(result.has_value());
  // Unlike a failed signature, the error names the chip directly, with the driver's error as its
  // only cause.
  EXPECT_EQ(result.error().message(), "ecc608 error");
  EXPECT_EQ(result.error().causes(), std::vector<std::string>{"ecc error ExecError"});
}

#endif

}  // namespace
}  // namespace keys::ecc608
