/*
 * Exercises the simulated chip through its command packets and compares replies, stored state,
 * timing and injected faults with what a host should see. A table of single commands covers the
 * status rules; the tests after it run sequences where one command depends on what an earlier one
 * left behind. Most go through the fixture's exchange, which wakes the chip if needed, sends the
 * packet, advances the hand-driven clock by the execution time and collects the reply. Botan plays
 * the host's side of the cryptography, so keys, signatures and shared secrets are checked by
 * separate code. The timing tests call the chip directly, because exchange would step over the
 * moments they examine.
 */
#include <botan/ec_group.h>
#include <botan/ecdh.h>
#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/pubkey.h>

#include <functional>
#include <string>

#include "chip_fixture.hpp"
#include "secure_element/command.hpp"

namespace ecc608_sim::testing {
namespace {

// Complete packets, so each comparison covers the framing as well as the status byte.
const Bytes ok = status_packet(status::success);
const Bytes exec_error = status_packet(status::exec_error);
const Bytes parse_error = status_packet(status::parse_error);

// Eight rounds of four bytes: the 32 bytes Random answers while the configuration zone is still
// unlocked.
Bytes pattern_ff_ff_00_00() {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.insert(b.end(), {0xFF, 0xFF, 0x00, 0x00});
  return b;
}

// Built on the first call and shared afterwards.
const Botan::EC_Group& p256() {
  static const Botan::EC_Group g("secp256r1");
  return g;
}

// The chip sends bare X and Y. The 0x04 in front marks an uncompressed SEC1 point, making the 65
// bytes Botan decodes.
Botan::PointGFp point_of(const Bytes& xy) {
  Bytes sec1{0x04};
  sec1.insert(sec1.end(), xy.begin(), xy.end());
  return p256().OS2ECP(sec1);
}

// The digest is computed on the host, since the commands here take a finished 32-byte digest.
Bytes sha256(const std::string& text) {
  auto h = Botan::HashFunction::create_or_throw("SHA-256");
  h->update(text);
  const auto d = h->final();
  return Bytes(d.begin(), d.end());
}

// --- Commands answered by status or data, one row per rule -------------------------------------

struct StatusCase {
  // Becomes the last part of the test's name, so it must be unique in the table and use only
  // characters GoogleTest accepts in names.
  const char* name;
  // A function, so the memory image is built when the test runs and a row can combine helpers in a
  // lambda.
  std::function<Eeprom()> eeprom;
  // The full packet with count and CRC, which lets a row carry a deliberately wrong one.
  Bytes packet;
  Bytes expected;
};

// One fresh chip and one command per row. Rules that need earlier commands are tested further
// down.
class StatusRules : public ChipFixture, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusRules, AnswerMatches) {
  auto chip = make(GetParam().eeprom());
  EXPECT_EQ(exchange(*chip, GetParam().packet), GetParam().expected);
}

// Four bytes are one configuration word and also the payload of several Info answers.
Bytes four(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }
Bytes zeros(std::size_t n) { return Bytes(n, 0); }
// Pads on the left to n bytes, so a short coordinate keeps its place, and returns an ordinary
// vector that can be joined to a packet.
Bytes unlocked_1363(const Botan::BigInt& v, std::size_t n) {
  return Botan::unlock(Botan::BigInt::encode_1363(v, n));
}

Eeprom blank() { return blank_eeprom(); }
// Slot 0's first configuration byte goes from 0x97 to 0x96, so nothing but the external signature
// permission differs from the provisioned image.
Eeprom without_ext_sig() {
  Eeprom e = provisioned_eeprom();
  e.config[20] = 0x96;  // ReadKey bit 0 (external signatures) clear
  return e;
}
// Byte 21 is the high half of slot 0's configuration, 0x20 when provisioned. Clearing it withdraws
// the right to make a key once the data zone is locked.
Eeprom without_genkey_permission() {
  Eeprom e = provisioned_eeprom();
  e.config[21] = 0x00;  // WriteConfig 0
  return e;
}
// Byte 88 has one bit per slot for slots 0 to 7, and a cleared bit means locked. 0xFE is 1111
// 1110, which locks slot 0 alone.
Eeprom with_slot0_locked() {
  Eeprom e = provisioned_eeprom();
  e.config[88] = 0xFE;
  return e;
}
// Places a key without running GenKey, so a row can test a later command by itself. `e` is a copy,
// and the result can be built on any image passed in.
Eeprom with_key_in_slot0(Eeprom e) {
  e.has_key[0] = true;
  e.keys[0].fill(0x11);
  return e;
}
// 0x33 becomes 0x31, clearing bit 1, which lets the public key be read out. The slot does hold a
// key, so the refusal cannot come from an empty slot.
Eeprom without_pub_info() {
  Eeprom e = with_key_in_slot0(provisioned_eeprom());
  e.config[96] = 0x31;
  return e;
}

// For the configuration zone, param2 counts 4-byte words: 0x05 is bytes 20 to 23, and 0x15 is 84
// to 87 with the lock bytes. Mode bit 0x80 selects 32 bytes, so 0x08 covers 32 to 63, while 0x10
// covers 64 to 95, takes in the lock bytes and is refused whole. For the data zone the slot sits
// above bit 3, so slot 8 is 8 << 3. Packets with a wrong CRC or count are written out by hand,
// because command_packet would make them correct.
INSTANTIATE_TEST_SUITE_P(
    Chip, StatusRules,
    ::testing::Values(
        StatusCase{"InfoRevision", blank, command_packet(0x30, 0, 0),
                   {0x07, 0x00, 0x00, 0x60, 0x02, 0x80, 0x38}},
        StatusCase{"InfoBadMode", blank, command_packet(0x30, 7, 0), parse_error},
        StatusCase{"InfoRevisionWithParam2", blank, command_packet(0x30, 0, 1), parse_error},
        StatusCase{"UnknownOpcode", blank, command_packet(0x7E, 0, 0), parse_error},
        StatusCase{"CrcMismatchBeforeAnythingElse", blank,
                   Bytes{0x07, 0x7E, 0x00, 0x00, 0x00, 0x00, 0x00}, status_packet(0xFF)},
        StatusCase{"CrcMismatchOnInfo", blank,
                   Bytes{0x07, 0x30, 0x00, 0x00, 0x00, 0x03, 0x5C}, status_packet(0xFF)},
        StatusCase{"CountDisagreesWithLength", blank,
                   Bytes{0x08, 0x30, 0x00, 0x00, 0x00, 0x03, 0x5D}, status_packet(0xFF)},
        StatusCase{"ReadLockBytes", blank, command_packet(0x02, 0x00, 0x15),
                   data_packet(four(0x00, 0x00, 0x55, 0x55))},
        StatusCase{"ReadConfigBadZoneBits", blank, command_packet(0x02, 0x04, 0x00), parse_error},
        StatusCase{"ReadConfigPastEnd", blank, command_packet(0x02, 0x00, 0x20), parse_error},
        StatusCase{"ReadDataBeforeDataLock", config_locked_eeprom, command_packet(0x02, 0x02, 8 << 3),
                   exec_error},
        StatusCase{"ReadSecretSlotAfterLock", provisioned_eeprom, command_packet(0x02, 0x02, 0),
                   exec_error},
        StatusCase{"WriteConfigWordFive", blank, command_packet(0x12, 0x00, 0x05, four(1, 2, 3, 4)), ok},
        StatusCase{"WriteConfigSerialWord", blank, command_packet(0x12, 0x00, 0x00, four(1, 2, 3, 4)),
                   exec_error},
        StatusCase{"WriteConfigWordThree", blank, command_packet(0x12, 0x00, 0x03, four(1, 2, 3, 4)),
                   exec_error},
        StatusCase{"WriteConfigLockWord", blank, command_packet(0x12, 0x00, 0x15, four(0, 0, 0, 0)),
                   exec_error},
        StatusCase{"WriteConfigSlotLockedWord", blank,
                   command_packet(0x12, 0x00, 0x16, four(0xFF, 0xFF, 0, 0)), ok},
        StatusCase{"WriteConfigBlockOne", blank, command_packet(0x12, 0x80, 0x08, zeros(32)), ok},
        StatusCase{"WriteConfigBlockZero", blank, command_packet(0x12, 0x80, 0x00, zeros(32)),
                   exec_error},
        StatusCase{"WriteConfigBlockTwo", blank, command_packet(0x12, 0x80, 0x10, zeros(32)),
                   exec_error},
        StatusCase{"WriteConfigAfterLock", config_locked_eeprom,
                   command_packet(0x12, 0x00, 0x05, four(1, 2, 3, 4)), exec_error},
        StatusCase{"WriteLengthDisagreesWithMode", blank, command_packet(0x12, 0x80, 0x05, four(1, 2, 3, 4)),
                   parse_error},
        StatusCase{"WriteDataBeforeConfigLock", blank, command_packet(0x12, 0x82, 8 << 3, zeros(32)),
                   exec_error},
        StatusCase{"WriteDataFourBytesBeforeDataLock", config_locked_eeprom,
                   command_packet(0x12, 0x02, 8 << 3, four(1, 2, 3, 4)), exec_error},
        StatusCase{"WriteDataBlockBeforeDataLock", config_locked_eeprom,
                   command_packet(0x12, 0x82, 8 << 3, zeros(32)), ok},
        StatusCase{"LockConfig", blank, command_packet(0x17, 0x80, 0), ok},
        StatusCase{"LockConfigTwice", config_locked_eeprom, command_packet(0x17, 0x80, 0), exec_error},
        StatusCase{"LockDataBeforeConfig", blank, command_packet(0x17, 0x81, 0), exec_error},
        StatusCase{"LockDataTwice", provisioned_eeprom, command_packet(0x17, 0x81, 0), exec_error},
        StatusCase{"LockConfigWrongSummary", blank, command_packet(0x17, 0x00, 0x1234), exec_error},
        StatusCase{"LockConfigRightSummary", blank,
                   command_packet(0x17, 0x00, crc16(blank_eeprom().config)), ok},
        StatusCase{"LockBit6", blank, command_packet(0x17, 0xC0, 0), parse_error},
        StatusCase{"LockSlotBeforeDataLock", config_locked_eeprom, command_packet(0x17, 0x82, 0),
                   exec_error},
        StatusCase{"RandomBeforeConfigLock", blank, command_packet(0x1B, 0, 0),
                   data_packet(pattern_ff_ff_00_00())},
        StatusCase{"NonceModeTwo", blank, command_packet(0x16, 0x02, 0, zeros(32)), parse_error},
        StatusCase{"NonceLengthDisagreesWithMode", blank, command_packet(0x16, 0x63, 0, zeros(32)),
                   parse_error},
        StatusCase{"NoncePassThrough", blank, command_packet(0x16, 0x43, 0, zeros(32)), ok},
        StatusCase{"GenKeyBeforeConfigLock", blank, command_packet(0x40, 0x04, 0), exec_error},
        StatusCase{"GenKeyDataSlot", config_locked_eeprom, command_packet(0x40, 0x04, 8), exec_error},
        StatusCase{"GenKeySlot16", config_locked_eeprom, command_packet(0x40, 0x04, 16), parse_error},
        StatusCase{"GenKeyWithoutPermissionAfterDataLock", without_genkey_permission,
                   command_packet(0x40, 0x04, 0), exec_error},
        StatusCase{"GenKeyLockedSlot", with_slot0_locked, command_packet(0x40, 0x04, 0), exec_error},
        StatusCase{"GenKeyPublicOfEmptySlot", provisioned_eeprom, command_packet(0x40, 0x00, 0), exec_error},
        StatusCase{"GenKeyPublicWithoutPubInfo", without_pub_info, command_packet(0x40, 0x00, 0), exec_error},
        StatusCase{"SignWithoutDigest", [] { return with_key_in_slot0(provisioned_eeprom()); },
                   command_packet(0x41, 0xA0, 0), exec_error},
        StatusCase{"SignBeforeDataLock", [] { return with_key_in_slot0(config_locked_eeprom()); },
                   command_packet(0x41, 0xA0, 0), exec_error},
        StatusCase{"SignWithoutExternalSignatures", [] { return with_key_in_slot0(without_ext_sig()); },
                   command_packet(0x41, 0xA0, 0), exec_error},
        StatusCase{"SignInternalMode", [] { return with_key_in_slot0(provisioned_eeprom()); },
                   command_packet(0x41, 0x00, 0), parse_error},
        StatusCase{"EcdhShortPoint", [] { return with_key_in_slot0(provisioned_eeprom()); },
                   command_packet(0x43, 0x00, 0, zeros(32)), parse_error},
        StatusCase{"EcdhPointNotOnCurve", [] { return with_key_in_slot0(provisioned_eeprom()); },
                   command_packet(0x43, 0x00, 0, Bytes(64, 0x01)), exec_error}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Effects beyond the answer -----------------------------------------------------------------

using ChipTest = ChipFixture;

// The chip's checksum, on packets whose CRC is known from the chip's own traffic, and against the
// driver's, which was written separately.
TEST(ChipCrc, MatchesTheChipsKnownPackets) {
  // `body` is everything the CRC covers: the count byte and what follows, without the CRC itself.
  struct Case {
    Bytes body;
    std::uint16_t crc;  // as a number; on the wire low byte first
  };
  // The empty body gives 0x0000, which pins the starting value of the calculation.
  const Case cases[] = {
      {{0x07, 0x30, 0x00, 0x00, 0x00}, 0x5D03},  // Info: ... 03 5d
      {{0x04, 0x11}, 0x4333},                    // wake status: 04 11 33 43
      {{0x07, 0x00, 0x00, 0x60, 0x02}, 0x3880},  // Info reply of a 608A: ... 80 38
      {{}, 0x0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc16(c.body), c.crc) << ::testing::PrintToString(c.body);
    // Agreement of the two implementations matters because the other tests build packets with the
    // chip's own checksum; an error shared by both sides of an exchange would go unnoticed.
    EXPECT_EQ(crc16(c.body), secure_element::crc(c.body));
  }
}

// The revision comes from Settings and not from the memory image. The last two bytes are the CRC,
// so it has to be computed over the changed reply.
TEST_F(ChipTest, InfoReportsTheConfiguredRevision) {
  Settings s;
  s.revision = {0x00, 0x00, 0x60, 0x03};
  auto chip = make(blank_eeprom(), {}, s);
  EXPECT_EQ(cmd(*chip, 0x30, 0, 0), (Bytes{0x07, 0x00, 0x00, 0x60, 0x03, 0x83, 0xBB}));
}

// Word 5 is bytes 20 to 23, the configuration of slots 0 and 1. The pair 97 20 is stored low byte
// first, so slot_config(0) gives 0x2097.
TEST_F(ChipTest, ConfigWriteShowsInTheNextRead) {
  auto chip = make();
  EXPECT_EQ(cmd(*chip, 0x12, 0x00, 0x05, {0x97, 0x20, 0x97, 0x20}), ok);
  EXPECT_EQ(payload(cmd(*chip, 0x02, 0x00, 0x05)), (Bytes{0x97, 0x20, 0x97, 0x20}));
  EXPECT_EQ(chip->eeprom().slot_config(0), 0x2097);
}

// Param2 is 3, yet a 32-byte read must start at the block's beginning. Had the word counted, the
// data would start at byte 12 and the serial number bytes below would not match.
TEST_F(ChipTest, ThirtyTwoByteReadIgnoresTheWord) {
  auto chip = make();
  const Bytes block0 = payload(cmd(*chip, 0x02, 0x80, 0x03));
  ASSERT_EQ(block0.size(), 32U);
  // The serial number is split: four bytes at 0 to 3 and five more at 8 to 12, with other data
  // between them.
  EXPECT_EQ(Bytes(block0.begin(), block0.begin() + 4), (Bytes{0x01, 0x23, 0x45, 0x67}));
  EXPECT_EQ(Bytes(block0.begin() + 8, block0.begin() + 13), (Bytes{0x89, 0xAB, 0xCD, 0xEF, 0xEE}));
}

// Locks run configuration first, then data; the table shows the reverse order is refused. In word
// 0x15 the last byte belongs to the configuration lock and the one before it to the data lock,
// going from 0x55 to 0x00.
TEST_F(ChipTest, LocksShowInTheLockBytes) {
  auto chip = make();
  EXPECT_EQ(cmd(*chip, 0x17, 0x80, 0), ok);
  EXPECT_EQ(payload(cmd(*chip, 0x02, 0x00, 0x15)), (Bytes{0x00, 0x00, 0x55, 0x00}));
  EXPECT_EQ(cmd(*chip, 0x17, 0x81, 0), ok);
  EXPECT_EQ(payload(cmd(*chip, 0x02, 0x00, 0x15)), (Bytes{0x00, 0x00, 0x00, 0x00}));
  // The same write succeeds on a blank chip, so this refusal comes from the lock.
  EXPECT_EQ(cmd(*chip, 0x12, 0x00, 0x05, {1, 2, 3, 4}), exec_error);
}

// Lock mode 0x01 carries a CRC of the data zone in param2. The host has to build the same byte
// sequence as the chip: slots 8 to 15 in order, then the 64 OTP bytes, all still 0xFF. Slots 0 to
// 7 are left out.
TEST_F(ChipTest, DataLockWithSummaryChecksNonKeySlotsAndOtp) {
  Eeprom e = config_locked_eeprom();
  Bytes summary;
  for (std::size_t s = 8; s < 16; ++s) summary.insert(summary.end(), slot_size(s), 0xFF);
  summary.insert(summary.end(), 64, 0xFF);
  auto chip = make(e);
  // Flipping one bit of the CRC must be enough for a refusal, and the refused attempt must leave
  // the zone unlocked, or the correct lock after it would fail too.
  EXPECT_EQ(cmd(*chip, 0x17, 0x01, static_cast<std::uint16_t>(crc16(summary) ^ 1)),
            exec_error);
  EXPECT_EQ(cmd(*chip, 0x17, 0x01, crc16(summary)), ok);
}

// The generator is seeded with a fixed value, so the results repeat from run to run, but two draws
// within a run must still differ.
TEST_F(ChipTest, RandomAfterConfigLockIsNotThePattern) {
  auto chip = make(config_locked_eeprom());
  const Bytes a = payload(cmd(*chip, 0x1B, 0, 0));
  const Bytes b = payload(cmd(*chip, 0x1B, 0, 0));
  EXPECT_EQ(a.size(), 32U);
  EXPECT_NE(a, pattern_ff_ff_00_00());
  EXPECT_NE(a, b);
}

// GenKey mode 0x04 makes a key and answers its public half; mode 0x00 derives the public half of
// the key already stored. Equal answers show that the private key was kept in slot 3.
TEST_F(ChipTest, NewKeyIsOnTheCurveAndMatchesThePublicKeyCommand) {
  auto chip = make(config_locked_eeprom());
  const Bytes fresh = payload(cmd(*chip, 0x40, 0x04, 3));
  ASSERT_EQ(fresh.size(), 64U);
  EXPECT_TRUE(point_of(fresh).on_the_curve());
  EXPECT_EQ(payload(cmd(*chip, 0x40, 0x00, 3)), fresh);
  EXPECT_TRUE(chip->eeprom().has_key[3]);
  // Making a key in an occupied slot replaces the old one while the slot is not locked.
  const Bytes next = payload(cmd(*chip, 0x40, 0x04, 3));
  EXPECT_NE(next, fresh);
}

// After both locks, slot 0 must refuse Read in the 32-byte form (0x82) and the 4-byte form (0x02)
// alike.
TEST_F(ChipTest, KeysNeverAppearOnTheWire) {
  auto chip = make(config_locked_eeprom());
  cmd(*chip, 0x40, 0x04, 0);
  EXPECT_EQ(cmd(*chip, 0x17, 0x81, 0), ok);
  EXPECT_EQ(cmd(*chip, 0x02, 0x82, 0), exec_error);
  EXPECT_EQ(cmd(*chip, 0x02, 0x02, 0), exec_error);
}

// Makes a key in slot 0, loads a digest, signs it and verifies the result on the host with the
// public key the chip gave out.
TEST_F(ChipTest, SignatureVerifiesUnderTheSlotKey) {
  auto chip = make(provisioned_eeprom());
  const Bytes pub = payload(cmd(*chip, 0x40, 0x04, 0));
  const Bytes digest = sha256("gateway");
  // One count byte, 32 random bytes and two CRC bytes make 35.
  EXPECT_EQ(cmd(*chip, 0x1B, 0, 0).size(), 35U);
  // Nonce mode 0x43 loads the digest buffer and Sign mode 0xA0 takes the message from there, so
  // the two modes have to be changed together.
  EXPECT_EQ(cmd(*chip, 0x16, 0x43, 0, digest), ok);
  const Bytes sig = payload(cmd(*chip, 0x41, 0xA0, 0));
  ASSERT_EQ(sig.size(), 64U);

  const Botan::ECDSA_PublicKey key(p256(), point_of(pub));
  // This verifier hashes "gateway" itself. It accepts the signature only if the chip signed the
  // digest as loaded, without hashing it a second time.
  Botan::PK_Verifier verifier(key, "EMSA1(SHA-256)", Botan::IEEE_1363);
  const std::string message = "gateway";
  EXPECT_TRUE(verifier.verify_message(reinterpret_cast<const std::uint8_t*>(message.data()),
                                      message.size(), sig.data(), sig.size()));
  // The digest is used up: a second signature needs a new one.
  EXPECT_EQ(cmd(*chip, 0x41, 0xA0, 0), exec_error);
}

// The same round trip through TempKey: Nonce mode 0x03 pairs with Sign mode 0x80. The verifier is
// "Raw" here, so it is given the digest instead of the message.
TEST_F(ChipTest, SignFromTempKey) {
  auto chip = make(provisioned_eeprom());
  const Bytes pub = payload(cmd(*chip, 0x40, 0x04, 5));
  const Bytes digest = sha256("tempkey");
  EXPECT_EQ(cmd(*chip, 0x16, 0x03, 0, digest), ok);
  const Bytes sig = payload(cmd(*chip, 0x41, 0x80, 5));
  const Botan::ECDSA_PublicKey key(p256(), point_of(pub));
  Botan::PK_Verifier verifier(key, "Raw", Botan::IEEE_1363);
  EXPECT_TRUE(verifier.verify_message(digest, sig));
}

// Both halves load the same digest and differ in idle against sleep. The exchange that follows
// wakes the chip again if needed, so waking must not clear the buffer either.
TEST_F(ChipTest, SleepLosesTheDigestAndIdleKeepsIt) {
  auto chip = make(provisioned_eeprom());
  cmd(*chip, 0x40, 0x04, 0);
  const Bytes digest = sha256("x");

  EXPECT_EQ(cmd(*chip, 0x16, 0x43, 0, digest), ok);
  chip->idle();
  EXPECT_TRUE(chip->message_digest_buffer().has_value());
  // One count byte, a 64-byte signature and two CRC bytes make 67, so the digest was still there
  // to be signed.
  EXPECT_EQ(cmd(*chip, 0x41, 0xA0, 0).size(), 67U);

  // Loaded again because the signature above used the digest up. Without this, the refusal below
  // would prove nothing about sleep.
  EXPECT_EQ(cmd(*chip, 0x16, 0x43, 0, digest), ok);
  chip->sleep();
  EXPECT_FALSE(chip->message_digest_buffer().has_value());
  EXPECT_EQ(cmd(*chip, 0x41, 0xA0, 0), exec_error);
}

// The chip combines its private key with the peer's public point, the peer combines its own key
// with the chip's point, and both must reach the same secret.
TEST_F(ChipTest, EcdhMatchesThePeersOwnAgreement) {
  auto chip = make(provisioned_eeprom());
  const Bytes chip_pub = payload(cmd(*chip, 0x40, 0x04, 0));
  const Botan::ECDH_PrivateKey peer(rng, p256());
  const auto peer_point = peer.public_point();
  Bytes xy = unlocked_1363(peer_point.get_affine_x(), 32);
  const Bytes y = unlocked_1363(peer_point.get_affine_y(), 32);
  xy.insert(xy.end(), y.begin(), y.end());

  // With slot 0 configured as provisioned, the shared secret comes back in the reply itself.
  const Bytes secret = payload(cmd(*chip, 0x43, 0x00, 0, xy));
  // "Raw" applies no key derivation, so the result is the plain X coordinate of the shared point,
  // which is what the chip answers.
  Botan::PK_Key_Agreement agreement(peer, rng, "Raw");
  Bytes chip_sec1{0x04};
  chip_sec1.insert(chip_sec1.end(), chip_pub.begin(), chip_pub.end());
  const auto expected = agreement.derive_key(0, chip_sec1).bits_of();
  EXPECT_EQ(secret, Bytes(expected.begin(), expected.end()));
}

// Each row starts from an image on which ECDH would work and breaks one condition, so the refusal
// can be put down to that condition.
TEST_F(ChipTest, EcdhRefusals) {
  const Botan::ECDH_PrivateKey peer(rng, p256());
  Bytes xy = unlocked_1363(peer.public_point().get_affine_x(), 32);
  const Bytes y = unlocked_1363(peer.public_point().get_affine_y(), 32);
  xy.insert(xy.end(), y.begin(), y.end());

  struct Row {
    const char* name;
    // Edits the image before the chip is made from it; by command these changes would be refused,
    // as both zones are locked.
    std::function<void(Eeprom&)> change;
    Bytes expected_status;
  };
  // In the first row 0x97 becomes 0x93, which clears bit 2, the ECDH permission, and leaves the
  // other bits alone.
  const Row rows[] = {
      {"ecdh not allowed", [](Eeprom& e) { e.config[20] = 0x93; }, exec_error},
      {"protected output", [](Eeprom& e) { e.config[91] = 0x01; }, exec_error},
      {"no key", [](Eeprom& e) { e.has_key[0] = false; }, exec_error},
  };
  for (const auto& row : rows) {
    Eeprom e = with_key_in_slot0(provisioned_eeprom());
    row.change(e);
    auto chip = make(e);
    EXPECT_EQ(cmd(*chip, 0x43, 0x00, 0, xy), row.expected_status) << row.name;
  }
}

// Here the reply is only a status; the secret goes into slot 1 and does not cross the wire.
TEST_F(ChipTest, EcdhIntoTheNeighbourSlot) {
  Eeprom e = with_key_in_slot0(provisioned_eeprom());
  // 0x97 with bit 3 added is 0x9F, so the ECDH permission in bit 2 stays set.
  e.config[20] = 0x9F;  // ReadKey bit 3: result goes to slot 1
  auto chip = make(e);
  const Botan::ECDH_PrivateKey peer(rng, p256());
  Bytes xy = unlocked_1363(peer.public_point().get_affine_x(), 32);
  const Bytes y = unlocked_1363(peer.public_point().get_affine_y(), 32);
  xy.insert(xy.end(), y.begin(), y.end());
  EXPECT_EQ(cmd(*chip, 0x43, 0x00, 0, xy), ok);
  // The secret is 32 bytes long, so the first 32 bytes of slot 1 are enough to look at.
  const Bytes stored(chip->eeprom().data.begin() + static_cast<std::ptrdiff_t>(slot_offset(1)),
                     chip->eeprom().data.begin() + static_cast<std::ptrdiff_t>(slot_offset(1) + 32));
  // Comparing with 32 bytes of 0xFF tells a written slot from an erased one.
  EXPECT_NE(stored, Bytes(32, 0xFF));
}

// Builds the packet by hand so that the order of the two key id bytes is fixed by the test and not
// by command_packet.
TEST_F(ChipTest, EcdhReadsTheKeyIdLowByteFirst) {
  Eeprom e = provisioned_eeprom();
  e.has_key[3] = true;
  e.keys[3].fill(0x22);
  const Botan::ECDH_PrivateKey peer(rng, p256());
  Bytes xy = unlocked_1363(peer.public_point().get_affine_x(), 32);
  const Bytes y = unlocked_1363(peer.public_point().get_affine_y(), 32);
  xy.insert(xy.end(), y.begin(), y.end());
  // The packet as the wire carries it, param2 bytes in wire order.
  const auto packet = [&](std::uint8_t first, std::uint8_t second) {
    // The count 0x47 is 71: itself, the opcode, the mode, two key id bytes, 64 bytes of point and
    // two of CRC.
    Bytes p{0x47, 0x43, 0x00, first, second};
    p.insert(p.end(), xy.begin(), xy.end());
    // Uses the driver's checksum, and sends it low byte first like the key id.
    const std::uint16_t c = secure_element::crc(p);
    p.insert(p.end(), {static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>(c >> 8)});
    return p;
  };
  // Rebuilds slot 3's private key on the host from the bytes put in the image. Agreeing from this
  // side with the peer's public point gives the secret the chip should answer.
  const Botan::ECDH_PrivateKey slot3(rng, p256(), Botan::BigInt(e.keys[3].data(), 32));
  Botan::PK_Key_Agreement agreement(slot3, rng, "Raw");
  Bytes peer_point{0x04};
  peer_point.insert(peer_point.end(), xy.begin(), xy.end());
  const auto shared = agreement.derive_key(0, peer_point).bits_of();

  auto chip = make(e);
  // 03 00 is key id 3, the one slot with a key. 00 03 is 768, which is no slot, so a chip that
  // swapped the bytes would fail both checks.
  EXPECT_EQ(payload(exchange(*chip, packet(0x03, 0x00))), Bytes(shared.begin(), shared.end()));
  EXPECT_EQ(exchange(*chip, packet(0x00, 0x03)), parse_error) << "key id 0x0300";
}

// Info's other modes: the volatile state, the GPIO pin and the volatile key permit latch.
TEST_F(ChipTest, InfoModesReportTheVolatileState) {
  // One command and its whole expected reply. Steps of a row run on the same chip, so what an
  // earlier step set is visible to later ones.
  struct Step {
    Bytes packet;
    Bytes expected;
    // Puts the chip to sleep before the command, for steps that check what sleep clears.
    bool sleep_first = false;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  const Bytes digest = sha256("state");
  const auto info = [](std::uint8_t mode, std::uint16_t param2) {
    return command_packet(0x30, mode, param2);
  };
  // A param2 of 0 in modes 3 and 4 reports without changing anything, while 0x0003 sets the output
  // or latch high and answers the new value. Each set is followed by a plain read to show that the
  // value stuck.
  const Row rows[] = {
      {"state of a fresh chip", {{info(2, 0), data_packet(zeros(4))}}},
      {"state with a message in TempKey",
       {{command_packet(0x16, 0x03, 0, digest), ok},
        {info(2, 0), data_packet(four(0x10, 0x80, 0, 0))},  // Valid, SourceFlag input
        {info(2, 0), data_packet(zeros(4)), true}}},
      {"state with a parameter", {{info(2, 1), parse_error}}},
      {"GPIO reads low", {{info(3, 0), data_packet(zeros(4))}}},
      {"GPIO set high",
       {{info(3, 0x0003), data_packet(four(1, 0, 0, 0))}, {info(3, 0), data_packet(four(1, 0, 0, 0))}}},
      {"GPIO unknown parameter bit", {{info(3, 0x0004), parse_error}}},
      {"volatile key permit set, then lost at sleep",
       {{info(4, 0x0003), data_packet(four(1, 0, 0, 0))},
        {info(4, 0), data_packet(four(1, 0, 0, 0))},
        {info(4, 0), data_packet(zeros(4)), true}}},
  };
  for (const auto& row : rows) {
    // State must not leak between rows: a latch set in one would change the zeros expected in
    // another.
    auto chip = make(config_locked_eeprom());
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      if (row.steps[i].sleep_first) chip->sleep();
      // Steps are numbered from 1 in the failure text, as a reader counts them in the table.
      EXPECT_EQ(exchange(*chip, row.steps[i].packet), row.steps[i].expected)
          << row.name << ", step " << i + 1;
    }
  }
}

// KeyValid (Info mode 1) answers from the slot: 01 00 00 00 once a key was made there, with the
// flag in the first byte.
TEST_F(ChipTest, InfoKeyValidFollowsTheSlot) {
  // No key has been made in slot 2 yet, so the flag is clear; an empty slot is a normal answer
  // here and not an error.
  auto chip = make(config_locked_eeprom());
  EXPECT_EQ(exchange(*chip, command_packet(0x30, 1, 2)), data_packet(zeros(4)));
  // ASSERT, because the next check means nothing unless the key was really made. 67 bytes is a
  // 64-byte public key with count and CRC.
  ASSERT_EQ(exchange(*chip, command_packet(0x40, 0x04, 2)).size(), 67u);
  EXPECT_EQ(exchange(*chip, command_packet(0x30, 1, 2)), data_packet(four(1, 0, 0, 0)));
  // The neighbouring slot must still answer zeros, which shows the flag belongs to the slot and
  // not to the whole chip.
  EXPECT_EQ(exchange(*chip, command_packet(0x30, 1, 3)), data_packet(zeros(4)));
  EXPECT_EQ(exchange(*chip, command_packet(0x30, 1, 16)), parse_error);
}

// --- Timing --------------------------------------------------------------------------------------

TEST_F(ChipTest, BusyChipOffersNoReplyAndTakesNoCommand) {
  // Drives the chip without exchange to look at both sides of the moment the command finishes.
  auto chip = make(config_locked_eeprom());
  chip->wake();
  advance(std::chrono::microseconds(1500));
  ASSERT_TRUE(chip->receive(command_packet(0x40, 0x04, 0)));
  // One microsecond short of the execution time: the chip must still be busy, hold back its reply
  // and refuse a new command.
  advance(chip->settings().times.genkey - std::chrono::microseconds(1));
  EXPECT_TRUE(chip->busy());
  EXPECT_FALSE(chip->reply().has_value());
  // The refused command must also leave the running one alone, since GenKey's 67-byte reply is
  // expected below.
  EXPECT_FALSE(chip->receive(command_packet(0x30, 0, 0)));
  advance(std::chrono::microseconds(1));
  // At exactly the execution time the reply is there. Asking for it does not use it up, as the
  // next line asks again.
  ASSERT_TRUE(chip->reply().has_value());
  EXPECT_EQ(chip->reply()->size(), 67U);
}

// A command refused for its parameters never starts executing: the refusal is there at once.
TEST_F(ChipTest, ParameterRefusalComesAtOnce) {
  // `at_once_setting` goes into the chip's settings; `answered_at_once` is the behaviour expected
  // from it.
  struct Row {
    const char* name;
    Bytes packet;
    bool at_once_setting;
    bool answered_at_once;
  };
  // The setting decides whether a bad parameter waits out the command's time. An unknown opcode
  // answers at once with the setting on or off, as the two rows for 0x7E show.
  const Row rows[] = {
      {"info mode", command_packet(0x30, 7, 0), true, true},
      {"read zone bits", command_packet(0x02, 0x04, 0), true, true},
      {"write length", command_packet(0x12, 0x80, 0x05, four(1, 2, 3, 4)), true, true},
      {"genkey slot", command_packet(0x40, 0x04, 16), true, true},
      {"unknown opcode", command_packet(0x7E, 0, 0), true, true},
      {"unknown opcode, refusals timed", command_packet(0x7E, 0, 0), false, true},
      {"genkey slot, refusals timed", command_packet(0x40, 0x04, 16), false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Settings s;
    // Slow times keep a refusal that waits clearly apart from one that does not.
    s.times = ExecTimes::slow();
    s.inferred.parse_error_at_once = row.at_once_setting;
    auto chip = make(config_locked_eeprom(), {}, s);
    chip->wake();
    advance(std::chrono::microseconds(1500));
    ASSERT_TRUE(chip->receive(row.packet));
    if (row.answered_at_once) {
      EXPECT_FALSE(chip->busy());
      EXPECT_EQ(chip->reply(), parse_error);
    } else {
      EXPECT_TRUE(chip->busy());
      // packet[1] is the opcode, whose execution time a timed refusal still has to wait out.
      advance(s.times.of(row.packet[1]));
      EXPECT_EQ(chip->reply(), parse_error);
    }
  }
}

// The wake status can be fetched straight after waking, but commands are taken only from 1500
// microseconds on: 1499 is refused and 1500 accepted. The fixture's exchange waits the same 1500.
TEST_F(ChipTest, WakeReplyAndHoldOff) {
  auto chip = make();
  EXPECT_FALSE(chip->reply().has_value());  // asleep
  chip->wake();
  EXPECT_EQ(chip->reply(), (Bytes{0x04, 0x11, 0x33, 0x43}));
  advance(std::chrono::microseconds(1499));
  EXPECT_FALSE(chip->receive(command_packet(0x30, 0, 0)));
  advance(std::chrono::microseconds(1));
  EXPECT_TRUE(chip->receive(command_packet(0x30, 0, 0)));
}

// Nobody calls sleep here. Time alone must put the chip to sleep, and the digest loaded before is
// lost just as with an explicit sleep.
TEST_F(ChipTest, WatchdogPutsTheChipToSleep) {
  auto chip = make();
  EXPECT_EQ(cmd(*chip, 0x16, 0x43, 0, zeros(32)), ok);
  advance(std::chrono::milliseconds(1300));
  EXPECT_FALSE(chip->awake());
  EXPECT_FALSE(chip->message_digest_buffer().has_value());
}

// Pins the values that host timeouts are tested against: 115 ms for the slow GenKey and Sign, and
// under 59 ms for the fast GenKey.
TEST_F(ChipTest, SlowTimesAreTheLongOnes) {
  EXPECT_EQ(ExecTimes::slow().genkey, std::chrono::milliseconds(115));
  EXPECT_EQ(ExecTimes::slow().sign, std::chrono::milliseconds(115));
  EXPECT_LT(ExecTimes::fast().genkey, std::chrono::microseconds(59000));
}

// --- Faults --------------------------------------------------------------------------------------

TEST_F(ChipTest, FaultsShapeTheReplies) {
  // The undamaged Info reply, which the expected faulty replies are derived from.
  const Bytes info = {0x07, 0x00, 0x00, 0x60, 0x02, 0x80, 0x38};
  Bytes bad_crc = info;
  // Changes the last CRC byte only, 0x38 to 0x9D, so the count and data still look right and just
  // the checksum fails.
  bad_crc.back() ^= 0xA5;
  struct Row {
    const char* name;
    Faults faults;
    // Replies to two identical Info commands in a row; empty means that none came. The second
    // shows whether the fault wears off.
    Bytes first, second;
  };
  // The faults with `next` in their name are spent on use: a count of 1 spoils the first reply,
  // and "count 1" with 2 spoils both. `status_for_opcode` and `silent` stay in force, while
  // `die_after` lets one reply through and then stops answering.
  const Row rows[] = {
      {"drop", Faults{.drop_next = 1}, {}, info},
      {"crc", Faults{.corrupt_crc_next = 1}, bad_crc, info},
      {"status", Faults{.status_for_opcode = {{0x30, 0x05}}}, status_packet(0x05), status_packet(0x05)},
      {"truncate", Faults{.truncate_next = 1}, Bytes(info.begin(), info.begin() + 3), info},
      {"count 0", Faults{.bad_count_next = 1, .bad_count_value = 0},
       Bytes{0x00, 0x00, 0x00, 0x60, 0x02, 0x80, 0x38}, info},
      {"count 1", Faults{.bad_count_next = 2, .bad_count_value = 1},
       Bytes{0x01, 0x00, 0x00, 0x60, 0x02, 0x80, 0x38}, Bytes{0x01, 0x00, 0x00, 0x60, 0x02, 0x80, 0x38}},
      {"die after one", Faults{.die_after = 1u}, info, {}},
      {"silent", Faults{.silent = true}, {}, {}},
      {"scripted answer", Faults{.answer_next = {Bytes{0x05, 0x01, 0x02}}}, Bytes{0x05, 0x01, 0x02},
       info},
  };
  for (const auto& row : rows) {
    auto chip = make(blank_eeprom(), row.faults);
    EXPECT_EQ(cmd(*chip, 0x30, 0, 0), row.first) << row.name;
    EXPECT_EQ(cmd(*chip, 0x30, 0, 0), row.second) << row.name;
  }
}

// The zone changes under the host between its check and its CRC lock: that lock is refused, and
// the fault is spent, so a lock with the changed zone's CRC then succeeds.
TEST_F(ChipTest, WordChangedBeforeTheConfigLockFailsItsCrcOnce) {
  // Word 5 starts at byte 20, since configuration words are four bytes long.
  auto chip = make(blank_eeprom(), Faults{.changed_word_before_config_lock = 5u});
  // What the host believes the zone holds; its CRC is right until the fault changes the zone.
  const auto checked = blank_eeprom().config;
  EXPECT_EQ(cmd(*chip, 0x17, 0x00, crc16(checked)), exec_error);
  EXPECT_FALSE(chip->eeprom().config_locked());
  auto changed = checked;
  // The fault inverts the first byte of the word and leaves the other three, as the comparison of
  // the whole zone below confirms.
  changed[20] = static_cast<std::uint8_t>(~changed[20]);
  EXPECT_EQ(chip->eeprom().config, changed);
  EXPECT_EQ(cmd(*chip, 0x17, 0x00, crc16(changed)), ok);
  EXPECT_TRUE(chip->eeprom().config_locked());
}

// On a blank chip this lock would normally succeed. With the fault the status is answered instead
// of running the command, so the zone must still be open.
TEST_F(ChipTest, StatusFaultLeavesTheChipUnchanged) {
  auto chip = make(blank_eeprom(), Faults{.status_for_opcode = {{0x17, 0x0F}}});
  EXPECT_EQ(cmd(*chip, 0x17, 0x80, 0), exec_error);
  EXPECT_FALSE(chip->eeprom().config_locked());
}

// The chosen command still runs; only its one reply is lost or damaged.
TEST_F(ChipTest, ReplyFaultHitsOneCommandThatStillRuns) {
  // Both locks answer this when they succeed; the damaged version differs in its last CRC byte
  // only.
  const Bytes ok = status_packet(0x00);
  Bytes damaged = ok;
  damaged.back() ^= 0x5A;
  // The locked flags are checked apart from the replies, because a lost or damaged reply must not
  // undo the lock.
  struct Row {
    const char* name;
    ReplyFault fault;
    Bytes first_lock, second_lock;
    bool config_locked, data_locked;
  };
  // A fault gives the opcode, which use of that opcode it hits, counted from 1, and whether the
  // reply is damaged (true) or lost (false). The last row names Info, which this test does not
  // send, so both locks answer normally.
  const Row rows[] = {
      {"first lock lost", {0x17, 1, false}, {}, ok, true, true},
      {"second lock lost", {0x17, 2, false}, ok, {}, true, true},
      {"first lock damaged", {0x17, 1, true}, damaged, ok, true, true},
      {"another opcode", {0x30, 1, false}, ok, ok, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto chip = make(blank_eeprom(), Faults{.reply_fault = row.fault});
    EXPECT_EQ(cmd(*chip, 0x17, 0x80, 0), row.first_lock);
    // The data lock needs the configuration lock first, so its success also shows that the first
    // command ran even when its reply was lost.
    EXPECT_EQ(cmd(*chip, 0x17, 0x81, 0), row.second_lock);
    EXPECT_EQ(chip->eeprom().config_locked(), row.config_locked);
    EXPECT_EQ(chip->eeprom().data_locked(), row.data_locked);
    // Only that one reply: the retry is answered (refused: the zone is locked now).
    EXPECT_EQ(cmd(*chip, 0x17, 0x80, 0), exec_error);
  }
}

// The fault picks the second configuration write. All three writes are acknowledged, so a host can
// find the missing one only by reading back.
TEST_F(ChipTest, UnstoredWriteIsAcknowledgedButChangesNothing) {
  auto chip = make(blank_eeprom(), Faults{.unstored_config_write = 2});
  const Bytes word{0x97, 0x20, 0x97, 0x20};
  const Bytes other{0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(cmd(*chip, 0x12, 0x00, 5, word), status_packet(0x00));   // stored
  EXPECT_EQ(cmd(*chip, 0x12, 0x00, 6, other), status_packet(0x00));  // acknowledged only
  EXPECT_EQ(cmd(*chip, 0x12, 0x00, 7, other), status_packet(0x00));  // stored
  const auto& c = chip->eeprom().config;
  // Words 5, 6 and 7 are bytes 20 to 23, 24 to 27 and 28 to 31. The write after the skipped one
  // must land in its own place.
  EXPECT_EQ(Bytes(c.begin() + 20, c.begin() + 24), word);
  EXPECT_NE(Bytes(c.begin() + 24, c.begin() + 28), other);
  EXPECT_EQ(Bytes(c.begin() + 28, c.begin() + 32), other);
}

// A key counts as compact when its y is not above p - y. The fault forces the larger y for the
// first three keys made.
TEST_F(ChipTest, NonCompactFaultAppliesToTheFirstKeysOnly) {
  auto chip = make(config_locked_eeprom(), Faults{.noncompact_genkeys = 3});
  const Botan::BigInt& p = p256().get_p();
  int compact_after = 0;
  for (int i = 0; i < 3; ++i) {
    const auto y = point_of(payload(cmd(*chip, 0x40, 0x04, 0))).get_affine_y();
    EXPECT_GT(y, p - y) << "key " << i;
  }
  // Without the fault about half of all keys are compact, so twenty in a row without one would be
  // a one in a million result. The fixed seed makes the outcome the same on each run.
  for (int i = 0; i < 20; ++i) {
    const auto y = point_of(payload(cmd(*chip, 0x40, 0x04, 0))).get_affine_y();
    // p is odd, so y and p - y cannot be equal, and each key falls clearly on one side.
    compact_after += y <= p - y ? 1 : 0;
  }
  EXPECT_GT(compact_after, 0);
}

}  // namespace
}  // namespace ecc608_sim::testing
