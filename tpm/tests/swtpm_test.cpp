// The driver against a real TPM implementation: swtpm on a Unix socket, a fresh one with its own
// state folder for each test, started already started. Host-side checks use Botan and tpm2-tools.
#include <gtest/gtest.h>

#include <botan/auto_rng.h>
#include <botan/ec_group.h>
#include <botan/ecdh.h>
#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/pk_keys.h>
#include <botan/pubkey.h>
#include <botan/x509_key.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "swtpm_fixture.hpp"
#include "tpm/tpm.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The top byte 0x81 marks a persistent object, so the tests find this key by listing
// handles(0x81). The tpm2_readpublic command further down spells the same value out as text:
// change both together.
constexpr std::uint32_t key_handle = 0x81030000;

class Swtpm : public tpm_test_support::SwtpmFixture {
 protected:
  // socket_ is set in the fixture's SetUp. The returned Tpm owns the transport moved into it, so
  // the connection lasts as long as that object does; a test that needs swtpm free for another
  // client must let the Tpm go first.
  tpm::Tpm connect() {
    auto transport = tpm::Transport::connect_socket(socket_, tpm::linux_system());
    EXPECT_TRUE(transport) << transport.error().message();
    return tpm::Tpm(std::move(*transport), 10s);
  }

  // The unit key made persistent at `handle`, as provisioning does; returns its public area.
  tpm::EccPublic provision(tpm::Tpm& tpm, std::uint32_t handle = key_handle) {
    // Held until the function returns, so that the whole sequence from creating the primary to the
    // last flush runs under one lock.
    auto lock = tpm.transport().lock(5s);
    EXPECT_TRUE(lock);
    auto primary = tpm.create_storage_primary();
    EXPECT_TRUE(primary) << primary.error().message();
    auto key = tpm.create_unit_key(primary->handle);
    EXPECT_TRUE(key) << key.error().message();
    // The key was created under the primary and can only be loaded while that primary is still in
    // the TPM, so the primary is flushed last.
    auto loaded = tpm.load(primary->handle, *key);
    EXPECT_TRUE(loaded) << loaded.error().message();
    auto persisted = tpm.make_persistent(*loaded, handle);
    EXPECT_TRUE(persisted) << persisted.error().message();
    // Making a key persistent leaves its transient copy loaded. Without these two flushes both
    // objects would keep their slots, and the tests that expect handles(0x80) to be empty would
    // fail.
    EXPECT_TRUE(tpm.flush(*loaded));
    EXPECT_TRUE(tpm.flush(primary->handle));
    // This is the public area as creation returned it, not one read back from the handle, so
    // comparing it with read_public checks something.
    return key->key;
  }

};

std::unique_ptr<Botan::ECDSA_PublicKey> botan_key(const tpm::EccPublic& key) {
  const Botan::EC_Group group("secp256r1");
  const Botan::PointGFp point = group.point(Botan::BigInt(key.x.data(), key.x.size()),
                                            Botan::BigInt(key.y.data(), key.y.size()));
  return std::make_unique<Botan::ECDSA_PublicKey>(group, point);
}

TEST_F(Swtpm, ProvisionedKeyReadsBackWithTheTemplate) {
  auto tpm = connect();
  // An empty handle is a successful read with no value inside. The outer check is for a failed
  // command, the inner one for a missing key.
  auto before = tpm.read_public(key_handle);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_FALSE(before->has_value());

  const auto made = provision(tpm);
  EXPECT_TRUE(tpm::has_unit_key_template(made));
  EXPECT_EQ(made.x.size(), 32u);

  auto after = tpm.read_public(key_handle);
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_TRUE(after->has_value());
  ASSERT_TRUE((*after)->ecc);
  EXPECT_EQ(*(*after)->ecc, made);
  EXPECT_EQ((*after)->name.size(), 34u);  // SHA-256 name: the algorithm, then the digest

  // The exact comparison works because each test starts with an empty TPM state: one more
  // persistent object would fail it.
  auto persistent = tpm.handles(0x81);
  ASSERT_TRUE(persistent);
  EXPECT_EQ(*persistent, std::vector<std::uint32_t>{key_handle});
  auto transient = tpm.handles(0x80);
  ASSERT_TRUE(transient);
  EXPECT_TRUE(transient->empty());
}

TEST_F(Swtpm, SignatureVerifiesOnTheHost) {
  auto tpm = connect();
  const auto key = provision(tpm);
  const std::string message = "gateway 0042";
  const auto digest = Botan::HashFunction::create_or_throw("SHA-256")->process(message);
  // The TPM is given the finished digest, while the verifier below gets the message and hashes it
  // itself. Both sides must use SHA-256 or the check fails.
  auto signature = tpm.sign(key_handle, digest);
  ASSERT_TRUE(signature) << signature.error().message();

  // The verifier wants r and s as 32 bytes each, end to end. The copies align each value to the
  // right, so a short one keeps leading zeros: an r of 31 bytes starts at rs[1], an s of 31 bytes
  // at rs[33].
  Bytes rs(64, 0);
  // A value longer than 32 bytes would make the copy of r start before the buffer and the copy of
  // s overwrite r, so the sizes are checked first.
  ASSERT_LE(signature->r.size(), 32u);
  ASSERT_LE(signature->s.size(), 32u);
  std::copy(signature->r.begin(), signature->r.end(), rs.begin() + 32 - signature->r.size());
  std::copy(signature->s.begin(), signature->s.end(), rs.end() - signature->s.size());
  const auto public_key = botan_key(key);
  Botan::PK_Verifier verifier(*public_key, "EMSA1(SHA-256)");
  EXPECT_TRUE(verifier.verify_message(reinterpret_cast<const std::uint8_t*>(message.data()),
                                      message.size(), rs.data(), rs.size()));
  // One flipped bit in r must be enough for a refusal; this shows that the verifier does not
  // accept just anything.
  rs[5] ^= 1;
  EXPECT_FALSE(verifier.verify_message(reinterpret_cast<const std::uint8_t*>(message.data()),
                                       message.size(), rs.data(), rs.size()));
}

TEST_F(Swtpm, EcdhAgreesWithTheHost) {
  auto tpm = connect();
  const auto key = provision(tpm);
  Botan::AutoSeeded_RNG rng;
  const Botan::EC_Group group("secp256r1");
  Botan::ECDH_PrivateKey peer(rng, group);
  const auto peer_point = peer.public_point();
  // The encoding has a fixed length, so a coordinate with leading zero bytes still comes out as 32
  // bytes.
  const auto px = Botan::BigInt::encode_1363(peer_point.get_affine_x(), 32);
  const auto py = Botan::BigInt::encode_1363(peer_point.get_affine_y(), 32);

  auto shared = tpm.ecdh(key_handle, px, py);
  ASSERT_TRUE(shared) << shared.error().message();

  // "Raw" applies no key derivation, so the result is the shared point's x coordinate itself and
  // can be compared with what the TPM returns.
  Botan::PK_Key_Agreement agreement(peer, rng, "Raw");
  const auto unit_point = botan_key(key)->public_point().encode(Botan::PointGFp::UNCOMPRESSED);
  const auto expected = agreement.derive_key(0, unit_point).bits_of();
  EXPECT_EQ(shared->x, expected);
}

TEST_F(Swtpm, AnOccupiedHandleIsRefusedWithNvDefined) {
  auto tpm = connect();
  provision(tpm);
  auto primary = tpm.create_storage_primary();
  ASSERT_TRUE(primary);
  auto key = tpm.create_unit_key(primary->handle);
  ASSERT_TRUE(key);
  auto loaded = tpm.load(primary->handle, *key);
  ASSERT_TRUE(loaded);
  // Creating and loading a second key works beside the first; only the step that would take the
  // occupied handle is refused.
  auto again = tpm.make_persistent(*loaded, key_handle);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().response_code(), tpm::rc::nv_defined);
}

TEST_F(Swtpm, EvictEmptiesTheHandle) {
  auto tpm = connect();
  provision(tpm);
  ASSERT_TRUE(tpm.evict(key_handle));
  auto after = tpm.read_public(key_handle);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_FALSE(after->has_value());
}

TEST_F(Swtpm, ObjectsLeftBehindAreFlushedWhenSlotsRunOut) {
  {
    // A careless client: loads primaries until the TPM has no slot left, and leaves.
    auto careless = tpm::Transport::connect_socket(socket_, tpm::linux_system());
    ASSERT_TRUE(careless);
    // Sent over a bare transport, so no Tpm object keeps track of these primaries or flushes them.
    // The block ends the connection before connect() below needs it.
    const auto command = tpm::create_primary(tpm::handle::owner, tpm::storage_primary_template());
    std::uint32_t code = 0;
    // The loop ends at the first refusal: with three slots that is the fourth pass. The bound of
    // 10 makes a TPM that never fills up fail the assertion below instead of looping on.
    for (int i = 0; i < 10 && code == 0; ++i) {
      auto response = careless->exchange(command, std::chrono::steady_clock::now() + 10s);
      ASSERT_TRUE(response) << response.error().message();
      code = response->code;
    }
    ASSERT_EQ(code, tpm::rc::object_memory);
  }
  auto tpm = connect();
  // The objects outlive the connection that loaded them. Only a minimum is checked, as the number
  // of slots is the TPM's own affair.
  auto left = tpm.handles(0x80);
  ASSERT_TRUE(left);
  EXPECT_GE(left->size(), 2u);
  tpm.allow_flushing_others(true);  // as a run that makes the unit's key does
  const auto key = provision(tpm);
  EXPECT_TRUE(tpm::has_unit_key_template(key));
  // Empty means that the strangers' objects are gone and that provision flushed its own two as
  // well.
  auto transient = tpm.handles(0x80);
  ASSERT_TRUE(transient);
  EXPECT_TRUE(transient->empty());
}

TEST_F(Swtpm, InfoNamesTheSimulator) {
  auto tpm = connect();
  auto info = tpm.info();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->manufacturer, "IBM");
  EXPECT_FALSE(info->vendor.empty());
  // Only a lower bound, so a swtpm with a newer revision still passes.
  EXPECT_GT(info->spec_revision, 100u);
  EXPECT_FALSE(info->ek_certificate_rsa);  // this swtpm was set up without certificates
  EXPECT_FALSE(info->ek_certificate_ecc);
}

TEST_F(Swtpm, TheLockFileBesideTheSocketKeepsASecondProcessOut) {
  // Two transports in one process stand in for two processes. Neither sends a command, so it does
  // not matter that swtpm serves only one of them.
  auto first = tpm::Transport::connect_socket(socket_, tpm::linux_system());
  auto second = tpm::Transport::connect_socket(socket_, tpm::linux_system());
  ASSERT_TRUE(first && second);
  {
    auto held = first->lock(1s);
    ASSERT_TRUE(held);
    EXPECT_TRUE(fs::exists(socket_ + ".lock"));
    auto refused = second->lock(100ms);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().as<tpm::LockHeld>());
  }
  // The first lock ended with its block, so the same short wait now succeeds.
  EXPECT_TRUE(second->lock(100ms));
}

TEST_F(Swtpm, Tpm2ReadpublicSeesTheSameKey) {
  if (!tpm_test_support::have("tpm2_readpublic")) GTEST_SKIP() << "tpm2-tools is not installed";
  // Declared outside the block because it is compared after the connection has gone.
  tpm::EccPublic key;
  {
    auto tpm = connect();
    key = provision(tpm);
  }  // swtpm serves one connection at a time: let the tool in
  // Inside the fixture's folder, so TearDown removes it with the rest.
  const auto pem_file = dir_ / "key.pem";
  const std::string command = "tpm2_readpublic -T swtpm:path=" + socket_ +
                              " -c 0x81030000 -f pem -o " + pem_file.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(pem_file);
  std::stringstream pem;
  pem << in.rdbuf();
  // Compared as text: both sides must produce the same encoding of the key, down to the line
  // breaks.
  EXPECT_EQ(pem.str(), Botan::X509::PEM_encode(*botan_key(key)));
}

}  // namespace
