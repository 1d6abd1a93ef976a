#pragma once

// Steps the TPM device's files share: a held TPM whose driver errors are noted and converted,
// and what a handle holds.
#include <animal_name/animal_name.hpp>

#include <keys/tpm.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/device/tpm.hpp"

namespace tarnwick::tpm2::steps {

// The TPM under a guard. check() turns a driver result into the device's, and lets the guard
// drop a connection that timed out.
struct Held {
  keys::tpm2::TpmHandle::Guard& guard;
  ::tpm::Tpm* tpm;

  template <class T>
  Result<T> check(::tpm::Result<T> result) {
    if (result) {
      if constexpr (std::is_void_v<T>) {
        return {};
      } else {
        return std::move(*result);
      }
    }
    guard.note(result.error());
    return fail(tpm_error(result.error()));
  }
};

Result<Held> hold(keys::tpm2::TpmHandle::Guard& guard);

// Flushes the transient objects and sessions it holds when it goes, whatever happened: a socket
// and /dev/tpm0 have no resource manager to do it.
class Transients {
 public:
  explicit Transients(Held& held) : held_(held) {}
  Transients(const Transients&) = delete;
  Transients& operator=(const Transients&) = delete;
  ~Transients();
  void add(std::uint32_t handle) { handles_.push_back(handle); }

 private:
  Held& held_;
  std::vector<std::uint32_t> handles_;
};

struct Found {
  KeyState state;
  std::optional<keys::PublicKey> key;  // Provisioned only
  std::string why_foreign;             // Foreign only
};
// What the template says: Empty, Foreign, or Provisioned for a key that may be this tool's (its
// authorisation is not proved yet).
Found classify(const std::optional<::tpm::PublicArea>& area);
// Reads the handle and classifies it; a key of this tool's template then proves that it takes
// the empty authorisation (PolicySecret, once per process), or is Foreign saying why.
Result<Found> read_handle(Held& held, std::uint32_t handle);

// The name comes from the key string, not from the key bytes.
inline std::string key_name(const keys::PublicKey& key) {
  return animal_name::AnimalName::from_str(key.to_string()).to_string();
}

// not-provisioned: "the unit is not provisioned: TPM handle 0x... holds no key yet; run provision".
Error not_provisioned(std::uint32_t handle);
// handle-occupied, with the owner's way to remove it.
Error occupied(std::uint32_t handle, const std::string& why);

// The key pair at `handle`, already found to be this tool's key.
Result<keys::Keypair> keypair_at(const std::shared_ptr<keys::tpm2::TpmHandle>& tpm,
                                 std::uint32_t handle, const keys::PublicKey& key);

}  // namespace tarnwick::tpm2::steps
