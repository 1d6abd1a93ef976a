// The TPM's self-tests: the key at the handle is this tool's, and what it signs and agrees on
// matches the host's own computation.
#include <botan/system_rng.h>
#include <fmt/format.h>

#include <hex/hex.hpp>
#include <keys/ecc_compact.hpp>

#include "tarnwick/device/tpm.hpp"
#include "tarnwick/output.hpp"
#include "tpm_steps.hpp"

namespace tarnwick::tpm2 {

using namespace steps;

namespace {

// The key pair at the handle: not-provisioned when empty, handle-occupied for another key.
Result<keys::Keypair> unit_keypair(const std::shared_ptr<keys::tpm2::TpmHandle>& tpm,
                                   std::uint32_t handle) {
  // Declared outside the block so that the finding outlives the guard, which is released before
  // keypair_at() gets the shared TPM. The signing and key agreement that follow run with no guard
  // held by run().
  std::optional<Found> found;
  {
    keys::tpm2::TpmHandle::Guard guard(*tpm);
    auto held = hold(guard);
    if (!held) return fail(held.error());
    auto read = read_handle(*held, handle);
    if (!read) return fail(read.error());
    found = std::move(*read);
  }
  if (found->state == KeyState::Empty) return fail(not_provisioned(handle));
  if (found->state == KeyState::Foreign) return fail(occupied(handle, found->why_foreign));
  return keypair_at(tpm, handle, *found->key);
}

}  // namespace

// Ecdh is the name left when neither other kind matches.
std::string Test::name() const {
  std::string_view what = "ecdh";
  if (kind == Kind::Template) what = "template";
  if (kind == Kind::Sign) what = "sign";
  return fmt::format("{}({})", what, handle_text(handle));
}

// An error means the test could not be carried out, while fail_outcome() and mismatch_outcome()
// report a test that ran and did not hold. A foreign key is therefore an outcome for Template,
// which asks just that question, but an error for Sign and Ecdh, which need the key before they
// can start.
Result<TestOutcome> Test::run() const {
  switch (kind) {
    case Kind::Template: {
      keys::tpm2::TpmHandle::Guard guard(*tpm);
      auto held = hold(guard);
      if (!held) return fail(held.error());
      auto found = read_handle(*held, handle);
      if (!found) return fail(found.error());
      if (found->state == KeyState::Empty) return fail(not_provisioned(handle));
      if (found->state == KeyState::Foreign)
        return mismatch_outcome("this tool's key", found->why_foreign);
      return pass(*found->key);
    }
    case Kind::Sign: {
      auto keypair = unit_keypair(tpm, handle);
      if (!keypair) return fail(keypair.error());
      // One signature unless a count was given; a count of 0 skips the loop and passes.
      const std::uint32_t signatures = count.value_or(1);
      for (std::uint32_t n = 1; n <= signatures; ++n) {
        // The last byte is n modulo 256, so the messages differ for 256 rounds and then repeat: n
        // = 257 gives 0x01 again.
        const std::vector<std::uint8_t> message{0x01, 0x02, static_cast<std::uint8_t>(n)};
        auto signature = keypair->sign(message);
        if (!signature) return fail(Error::from(signature.error()));
        // Checked here, with the host's own ECDSA: a TPM's word is not taken for it.
        if (auto ok = keypair->public_key().verify(message, *signature); !ok)
          return fail_outcome(fmt::format("signature {} of {} did not verify: {}", n, signatures,
                                          hex::encode(*signature)));
        // Each signature is printed as it is made, as the chip's sign test does.
        if (auto written = write_output(signature_line(*signature)); !written)
          return fail(written.error());
      }
      return pass("ok");
    }
    case Kind::Ecdh: {
      auto keypair = unit_keypair(tpm, handle);
      if (!keypair) return fail(keypair.error());
      // A fresh host key pair for each run. The unit's key pair is combined with the host's public
      // key and the host's with the unit's public key, so both sides must reach the same secret.
      const auto host = keys::ecc_compact::Keypair::generate(keys::Network::Main,
                                                             Botan::system_rng());
      auto theirs = keypair->ecdh(host.public_key());
      if (!theirs) return fail(Error::from(theirs.error()));
      auto ours = host.ecdh(keypair->public_key());
      if (!ours) return fail(Error::from(ours.error()));
      if (*theirs == *ours) return pass("ok");
      // The expected value goes first, as in the Template case: here that is the host's.
      return mismatch_outcome(hex::encode(*ours), hex::encode(*theirs));
    }
  }
  return fail(Error::Kind::Internal, "unknown TPM test");
}

// The tests share one TPM and one handle; the count goes to Sign alone.
Result<std::vector<Test>> Device::get_tests(std::optional<std::uint32_t> count) const {
  return std::vector<Test>{Test{Test::Kind::Template, tpm_, target_.handle},
                           Test{Test::Kind::Sign, tpm_, target_.handle, count},
                           Test{Test::Kind::Ecdh, tpm_, target_.handle}};
}

}  // namespace tarnwick::tpm2
