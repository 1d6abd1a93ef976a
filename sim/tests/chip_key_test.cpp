// Verify and GenKey into TempKey.
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/pubkey.h>

#include <string>

#include "chip_fixture.hpp"

namespace ecc608_sim::testing {
namespace {

// Whole reply packets, so a comparison checks the framing along with the status byte.
const Bytes ok = status_packet(status::success);
const Bytes miscompare = status_packet(0x01);
const Bytes exec_error = status_packet(status::exec_error);
const Bytes parse_error = status_packet(status::parse_error);

// Built on the first call and shared by later ones, since setting up the curve is needed once per
// run.
const Botan::EC_Group& p256() {
  static const Botan::EC_Group g("secp256r1");
  return g;
}

// X then Y, big-endian. encode_1363 pads each to 32 bytes, so a coordinate with leading zero bytes
// still gives 64 bytes in all and Y stays at offset 32.
Bytes coordinates(const Botan::PointGFp& q) {
  Bytes xy = Botan::unlock(Botan::BigInt::encode_1363(q.get_affine_x(), 32));
  const Bytes y = Botan::unlock(Botan::BigInt::encode_1363(q.get_affine_y(), 32));
  xy.insert(xy.end(), y.begin(), y.end());
  return xy;
}

// The 32-byte digest that the Nonce command loads as the message.
Bytes sha256(const std::string& text) {
  auto h = Botan::HashFunction::create_or_throw("SHA-256");
  h->update(text);
  const auto d = h->final();
  return Bytes(d.begin(), d.end());
}

// `a` is taken by value, so the caller's signature stays as it was. A 64-byte signature and a
// 64-byte key give the 128 bytes an external Verify expects.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- Verify --------------------------------------------------------------------------------------

constexpr std::size_t stored_key_slot = 10, data_slot = 11, private_key_slot = 0;

// Where the test puts a digest before Verify runs; None sends no Nonce command, so the chip holds
// no message.
enum class Message { InTempKey, OtherInTempKey, InDigestBuffer, None };
// What travels in Verify's data field. The values without a key send 64 bytes, the others 128.
enum class Data { SignatureAndKey, BadSignatureAndKey, SignatureAndOtherKey, SignatureAndOffCurve,
                  Signature, BadSignature };

// One Verify command: what is loaded beforehand, the mode, param2 and data sent, and the whole
// packet expected back.
struct VerifyCase {
  const char* name;
  Message message;
  std::uint8_t mode;
  std::uint16_t param2;
  Data data;
  Bytes expected;
};
// GoogleTest calls this when it prints a parameter, so a failure shows the case name instead of
// raw bytes.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class Verify : public ChipFixture, public ::testing::WithParamInterface<VerifyCase> {
 protected:
  // Both zones locked; a public key in slot 10 as the chip keeps one (X and Y, each behind four
  // zero bytes), a private key in slot 0 and plain data in slot 11.
  Eeprom chip_with_stored_key(const Bytes& xy) {
    // Starts with both zones locked, so the image is edited directly here; commands could no
    // longer write the configuration.
    Eeprom e = provisioned_eeprom();
    e.config[96 + 2 * stored_key_slot] = 0x30;  // public P-256 key, lockable
    e.config[96 + 2 * data_slot] = 0x3C;
    // The private key sits in `keys`, apart from the slot's bytes in `data`. A scalar of 0x11
    // bytes is below the P-256 order and so a valid key.
    e.has_key[private_key_slot] = true;
    e.keys[private_key_slot].fill(0x11);
    // 4 zeros, X at 4 to 35, 4 zeros, Y at 40 to 71: 72 bytes in all. Shifting either half would
    // make the chip load a different point.
    auto slot = e.data.begin() + static_cast<std::ptrdiff_t>(slot_offset(stored_key_slot));
    std::fill_n(slot, 72, 0x00);
    std::copy_n(xy.begin(), 32, slot + 4);
    std::copy_n(xy.begin() + 32, 32, slot + 40);
    return e;
  }
};

// Signs a digest on the host, loads a message into the chip as the case asks, then sends Verify
// and compares the whole answer.
TEST_P(Verify, AnswersWhetherTheSignatureHolds) {
  const VerifyCase& v = GetParam();
  const Botan::ECDSA_PrivateKey signer_key(rng, p256());
  const Botan::ECDSA_PrivateKey other_key(rng, p256());
  const Bytes digest = sha256("gateway firmware");
  // "Raw" signs the digest as it stands, without hashing it again, and IEEE_1363 gives r and s as
  // 32 bytes each, the form sent to the chip.
  Botan::PK_Signer signer(signer_key, rng, "Raw", Botan::IEEE_1363);
  const Bytes signature = signer.sign_message(digest, rng);
  Bytes bad_signature = signature;
  // Flips the lowest bit of the last byte of s. The length stays 64, so the chip has to refuse the
  // signature by its value and not by its size.
  bad_signature[63] ^= 0x01;
  const Bytes key = coordinates(signer_key.public_point());

  // Slot 10 holds the signer's key in the external cases too, so ExternalOtherKey also shows that
  // the key in the packet is the one used.
  auto chip = make(chip_with_stored_key(key));
  // Nonce mode 0x03 fills TempKey and 0x43 the digest buffer. ASSERT ends the test if loading
  // fails, as Verify's answer would then say nothing about the case.
  switch (v.message) {
    case Message::InTempKey: ASSERT_EQ(cmd(*chip, 0x16, 0x03, 0, digest), ok); break;
    case Message::OtherInTempKey: ASSERT_EQ(cmd(*chip, 0x16, 0x03, 0, sha256("other")), ok); break;
    case Message::InDigestBuffer: ASSERT_EQ(cmd(*chip, 0x16, 0x43, 0, digest), ok); break;
    case Message::None: break;
  }
  Bytes data;
  switch (v.data) {
    case Data::SignatureAndKey: data = concat(signature, key); break;
    case Data::BadSignatureAndKey: data = concat(bad_signature, key); break;
    case Data::SignatureAndOtherKey: data = concat(signature, coordinates(other_key.public_point())); break;
    // X and Y both made of 0x01 bytes have the right length but do not satisfy the curve equation.
    case Data::SignatureAndOffCurve: data = concat(signature, Bytes(64, 0x01)); break;
    case Data::Signature: data = signature; break;
    case Data::BadSignature: data = bad_signature; break;
  }
  EXPECT_EQ(cmd(*chip, 0x45, v.mode, v.param2, data), v.expected);
}

// The expected statuses follow one pattern: parse_error when the mode, param2 or length is
// unacceptable, exec_error when the message or key cannot be used, and miscompare when the check
// ran and the signature did not hold.
INSTANTIATE_TEST_SUITE_P(
    Chip, Verify,
    ::testing::Values(
        // External: the key travels with the signature; the message is in TempKey.
        VerifyCase{"ExternalGood", Message::InTempKey, 0x02, 0x0004, Data::SignatureAndKey, ok},
        VerifyCase{"ExternalBadSignature", Message::InTempKey, 0x02, 0x0004,
                   Data::BadSignatureAndKey, miscompare},
        VerifyCase{"ExternalOtherMessage", Message::OtherInTempKey, 0x02, 0x0004,
                   Data::SignatureAndKey, miscompare},
        VerifyCase{"ExternalOtherKey", Message::InTempKey, 0x02, 0x0004,
                   Data::SignatureAndOtherKey, miscompare},
        VerifyCase{"ExternalWithoutMessage", Message::None, 0x02, 0x0004, Data::SignatureAndKey,
                   exec_error},
        VerifyCase{"ExternalMessageInTheDigestBuffer", Message::InDigestBuffer, 0x02, 0x0004,
                   Data::SignatureAndKey, exec_error},
        VerifyCase{"ExternalKeyOffTheCurve", Message::InTempKey, 0x02, 0x0004,
                   Data::SignatureAndOffCurve, exec_error},
        VerifyCase{"ExternalKeyTypeNotP256", Message::InTempKey, 0x02, 0x0007,
                   Data::SignatureAndKey, parse_error},
        VerifyCase{"ExternalWithoutKey", Message::InTempKey, 0x02, 0x0004, Data::Signature,
                   parse_error},
        // Stored: the public key is in the slot that param2 names.
        VerifyCase{"StoredGood", Message::InTempKey, 0x00, stored_key_slot, Data::Signature, ok},
        VerifyCase{"StoredBadSignature", Message::InTempKey, 0x00, stored_key_slot,
                   Data::BadSignature, miscompare},
        VerifyCase{"StoredOtherMessage", Message::OtherInTempKey, 0x00, stored_key_slot,
                   Data::Signature, miscompare},
        VerifyCase{"StoredInAPrivateKeySlot", Message::InTempKey, 0x00, private_key_slot,
                   Data::Signature, exec_error},
        VerifyCase{"StoredInADataSlot", Message::InTempKey, 0x00, data_slot, Data::Signature,
                   exec_error},
        VerifyCase{"StoredSlot16", Message::InTempKey, 0x00, 16, Data::Signature, parse_error},
        VerifyCase{"StoredWithAKeyInThePacket", Message::InTempKey, 0x00, stored_key_slot,
                   Data::SignatureAndKey, parse_error},
        VerifyCase{"ValidateMode", Message::InTempKey, 0x03, stored_key_slot, Data::Signature,
                   parse_error}),
    [](const auto& info) { return std::string(info.param.name); });

// --- GenKey into TempKey -------------------------------------------------------------------------

using GenKeyTempKey = ChipFixture;

// Key id 0xFFFF names TempKey instead of a slot. The configuration lock is enough here; the data
// zone is still open.
TEST_F(GenKeyTempKey, MakesAnEphemeralKeyAndTouchesNoSlot) {
  auto chip = make(config_locked_eeprom());
  const Eeprom before = chip->eeprom();
  const Bytes first = payload(cmd(*chip, 0x40, 0x04, 0xFFFF));
  ASSERT_EQ(first.size(), 64U);
  ASSERT_TRUE(chip->temp_key().has_value());
  // TempKey's bytes taken as a big-endian private scalar d. Multiplying the base point by d must
  // give the public key the chip answered.
  const Botan::BigInt d(chip->temp_key()->data(), chip->temp_key()->size());
  EXPECT_EQ(coordinates(p256().get_base_point() * d), first) << "TempKey holds the key answered";
  EXPECT_EQ(chip->eeprom(), before);
  // A repeated command must draw a new key, not return the one already in TempKey.
  EXPECT_NE(payload(cmd(*chip, 0x40, 0x04, 0xFFFF)), first);
}

// The first row is refused for the chip's state, the other two for their parameters, hence
// exec_error against parse_error.
TEST_F(GenKeyTempKey, Refusals) {
  struct Row {
    const char* name;
    Eeprom eeprom;
    std::uint8_t mode;
    std::uint16_t key_id;
    Bytes expected;
  };
  const Row rows[] = {
      {"before the configuration lock", blank_eeprom(), 0x04, 0xFFFF, exec_error},
      {"public key of TempKey", config_locked_eeprom(), 0x00, 0xFFFF, parse_error},
      {"key id neither a slot nor TempKey", config_locked_eeprom(), 0x04, 0xFFFE, parse_error},
  };
  // A new chip for each row, so no TempKey or lock state carries over.
  for (const auto& row : rows) {
    auto chip = make(row.eeprom);
    EXPECT_EQ(cmd(*chip, 0x40, row.mode, row.key_id), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace ecc608_sim::testing
