// Drives every operation of the driver's Ecc against whatever chip answers on a device path, and
// checks the results independently with Botan. Used by the end-to-end cases under tarnwick-sim.
//
//   e2e_ecc_probe DEVICE_PATH healthy   fresh chip: every operation succeeds and checks out
//   e2e_ecc_probe DEVICE_PATH silent    chip that never answers: operations end in Timeout
//   e2e_ecc_probe DEVICE_PATH crc10     next 10 replies corrupted: the 10th attempt gives up,
//                                       the next call succeeds
//   e2e_ecc_probe DEVICE_PATH lockfail  Lock answered with ExecError: reported at once
//
// Prints one line per check; exit status 0 when all hold.
#include <botan/ec_group.h>
#include <botan/ecdh.h>
#include <botan/ecdsa.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>

#include <cstdio>
#include <string>
#include <vector>

#include "secure_element/ecc.hpp"

namespace se = secure_element;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Raised by each failed check and read once, at the end of main, to choose the exit status.
int failures = 0;

// Records a failure and carries on, so one run reports as many broken checks as it can reach. Code
// that needs an earlier result must test it itself.
void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

// A call that succeeds yields "success", which equals none of the expected error texts, so an
// unexpected success fails the comparison and error() is not called on a value.
template <typename T>
std::string error_of(const se::Result<T>& r) {
  return r ? std::string("success") : r.error().message();
}

// The chip's public key is bare X then Y; SEC1 marks an uncompressed point with a leading 0x04, so
// 64 bytes become 65.
Bytes sec1(const Bytes& xy) {
  Bytes out{0x04};
  out.insert(out.end(), xy.begin(), xy.end());
  return out;
}

// The order matters: configuration is written while its zone is unlocked, and keys are made after
// both locks. Locking cannot be undone, so a second run on the same chip fails.
void healthy(se::Ecc& ecc) {
  const auto info = ecc.get_info();
  check(info && *info == Bytes({0x00, 0x00, 0x60, 0x02}), "get_info gives the revision");
  const auto serial = ecc.get_serial();
  check(serial && serial->size() == 9 && (*serial)[0] == 0x01 && (*serial)[1] == 0x23 &&
            (*serial)[8] == 0xEE,
        "get_serial gives 9 bytes 01 23 .. ee");
  const auto block = ecc.read(true, se::Address::config(0));
  check(block && block->size() == 32, "read of 32 configuration bytes");
  check(ecc.write(se::Address::config(0x16), Bytes{0xFF, 0xFF, 0x00, 0x00}).has_value(),
        "write of SlotLocked and ChipOptions before the lock");
  const auto zone = ecc.read_config_zone();
  check(zone.has_value(), "read of the whole configuration zone");
  // Starts false if the zone could not be read. In the loop, && short-circuits, so after the first
  // failed write no further write is sent.
  bool configured = zone.has_value();
  if (zone) {
    for (const auto& write : zone->writes_to(zone->provisioned())) {
      configured = configured && ecc.write(write.address(), write.bytes);
    }
  }
  check(configured, "writes of the provisioned image");
  const auto sc = ecc.get_slot_config(15);
  const auto kc = ecc.get_key_config(15);
  check(sc && sc->value() == 0x9720 && kc && kc->value() == 0x3300, "slot 15 reads back 9720 / 3300");
  check(ecc.get_slot_config(16).error().message() == "invalid ecc address", "slot 16 refused");
  const auto before = ecc.get_locked(se::Zone::Config);
  // Two questions in one: whether the call worked, then whether the flag it returned is false.
  check(before && !*before, "configuration zone unlocked at first");
  check(ecc.set_locked(se::Zone::Config).has_value(), "lock configuration zone");
  check(ecc.set_locked(se::Zone::Data).has_value(), "lock data zone");
  const auto locked_config = ecc.get_locked(se::Zone::Config);
  const auto locked_data = ecc.get_locked(se::Zone::Data);
  check(locked_config && *locked_config && locked_data && *locked_data, "both zones read as locked");
  check(error_of(ecc.set_locked(se::Zone::Config)) == "ecc error ExecError",
        "locking again gives ecc error ExecError");

  const auto fresh = ecc.genkey(se::GenKeyMode::Private, 0);
  const auto pub = ecc.genkey(se::GenKeyMode::Public, 0);
  check(fresh && fresh->size() == 64 && pub && *pub == *fresh, "genkey private, then public agrees");
  // Everything up to the random check needs this public key. The failure is already counted, so
  // returning early still ends in a nonzero status.
  if (!fresh) return;

  const Botan::EC_Group group("secp256r1");
  const Botan::ECDSA_PublicKey key(group, group.OS2ECP(sec1(*fresh)));
  const std::string message = "end to end";
  const Bytes msg(message.begin(), message.end());
  const auto sig = ecc.sign(0, msg);
  // The verifier hashes msg with SHA-256 itself and expects r and s as 32 bytes each, joined
  // without DER.
  Botan::PK_Verifier verifier(key, "EMSA1(SHA-256)", Botan::IEEE_1363);
  check(sig && verifier.verify_message(msg, *sig), "sign verifies under the slot's public key");

  Botan::System_RNG rng;
  const Botan::ECDH_PrivateKey peer(rng, group);
  // Fixed-width encoding keeps leading zeros: a coordinate that fits in 31 bytes still fills 32.
  const auto px = Botan::BigInt::encode_1363(peer.public_point().get_affine_x(), 32);
  const auto py = Botan::BigInt::encode_1363(peer.public_point().get_affine_y(), 32);
  const auto secret = ecc.ecdh(0, px, py);
  // "Raw" applies no key derivation, so the result is the shared point's X coordinate itself.
  Botan::PK_Key_Agreement agreement(peer, rng, "Raw");
  const auto expected = agreement.derive_key(0, sec1(*fresh)).bits_of();
  check(secret && *secret == expected, "ecdh matches the peer's own agreement");

  const auto random = ecc.send_command_retries(se::EccCommand::random(), true, 1);
  check(random && random->size() == 32, "random gives 32 bytes");
}

}  // namespace

// Returns 2 for wrong usage, 1 when the device does not open or a check failed. The mode is
// examined only after opening, so an unknown mode on a bad path gives 1.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DEVICE_PATH healthy|silent|crc10|lockfail\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const std::string mode = argv[2];
  auto ecc = se::Ecc::from_path(path, 0x60);
  if (!ecc) {
    std::printf("FAIL open %s: %s\n", path.c_str(), ecc.error().message().c_str());
    return 1;
  }
  if (mode == "healthy") {
    healthy(*ecc);
  } else if (mode == "silent") {
    check(error_of(ecc->get_info()) == "timeout/retry error", "get_info times out");
    check(error_of(ecc->get_locked(se::Zone::Data)) == "timeout/retry error", "get_locked times out");
    check(error_of(ecc->sign(0, Bytes{1, 2, 3})) == "timeout/retry error", "sign times out");
  } else if (mode == "crc10") {
    // An eleventh attempt within this call would meet a good reply and turn the result into
    // "success", failing the check.
    check(error_of(ecc->get_info()) == "timeout/retry error", "ten bad replies exhaust get_info");
    check(ecc->get_info().has_value(), "the eleventh reply is good");
  } else if (mode == "lockfail") {
    check(error_of(ecc->set_locked(se::Zone::Config)) == "ecc error ExecError",
          "Lock refused: ecc error ExecError");
    // Asks the chip again, so the refusal is confirmed by its state as well as by the error.
    const auto locked = ecc->get_locked(se::Zone::Config);
    check(locked && !*locked, "zone still unlocked");
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  // Reduced to 0 or 1 because an exit status keeps only eight bits: a count of 256 would read as
  // 0.
  return failures == 0 ? 0 : 1;
}
