#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include <tpm/tpm.hpp>
#include <vector>

#include "keys/ecc_compact.hpp"
#include "keys/error.hpp"
#include "keys/key_tag.hpp"
#include "keys/public_key.hpp"
#include "keys/shared_secret.hpp"

// A P-256 key pair whose private key stays inside a TPM 2.0, at a persistent handle.
namespace keys::tpm2 {

// Where a TPM is reached: a kernel node (/dev/tpmrm0, /dev/tpm0) or a simulator's Unix socket.
struct Connection {
  std::string path;
  bool socket = false;
  std::shared_ptr<::tpm::System> system;
};

// One TPM and the lock that serialises its use in this process. A device opens it once and
// shares it with the key pairs and tests it hands out.
class TpmHandle {
 public:
  // Opens the node or connects to the socket. Error: the driver's.
  static ::tpm::Result<std::shared_ptr<TpmHandle>> open(Connection connection);

  TpmHandle(Connection connection, ::tpm::Tpm tpm)
      : connection_(std::move(connection)), tpm_(std::move(tpm)) {}
  TpmHandle(const TpmHandle&) = delete;
  TpmHandle& operator=(const TpmHandle&) = delete;

  const Connection& connection() const { return connection_; }

  // Exclusive use of the TPM within this process for the guard's lifetime.
  class Guard {
   public:
    explicit Guard(TpmHandle& handle) : handle_(handle), lock_(handle.mutex_) {}
    // The open TPM; opened again first when an earlier command timed out (the old connection
    // may still owe that command's late response, which would be taken for the next one's).
    ::tpm::Result<::tpm::Tpm*> tpm();
    // Called with every driver error met under this guard: after a timeout the connection is
    // dropped, so that the next command opens a new one.
    void note(const ::tpm::Error& error);
    // For the rest of this guard (over a new connection too), a command that finds the TPM's
    // slots full may flush what other programs left (see ::tpm::Tpm::allow_flushing_others).
    void allow_flushing_others();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Whether a key of this name was proved this tool's earlier in this process (a proof costs
    // TPM commands, and one per run is enough: a name is the hash of the key's public area, so
    // another key at the handle is proved anew).
    bool proved(const std::vector<std::uint8_t>& name) const {
      return handle_.proved_.contains(name);
    }
    void remember_proved(std::vector<std::uint8_t> name) {
      handle_.proved_.insert(std::move(name));
    }

   private:
    TpmHandle& handle_;
    std::unique_lock<std::mutex> lock_;
    bool flushing_others_ = false;
  };

 private:
  Connection connection_;
  std::optional<::tpm::Tpm> tpm_;
  std::set<std::vector<std::uint8_t>> proved_;
  std::mutex mutex_;
};

// The key at `handle` of the TPM behind `tpm`. Holds no secret.
class Keypair {
 public:
  // The key pair of the persistent key at `handle` whose public point is (x, y), big-endian,
  // each at most 32 bytes. Errors: EccCompact for a longer coordinate; Decode / NotCompact for a
  // point off the curve or not compactable.
  static Result<Keypair> from_point(std::shared_ptr<TpmHandle> tpm, std::uint32_t handle,
                                    Network network, std::span<const std::uint8_t> x,
                                    std::span<const std::uint8_t> y);

  Network network() const { return public_key_.network(); }
  std::uint32_t handle() const { return handle_; }
  KeyTag key_tag() const { return KeyTag{network(), KeyType::EccCompact}; }
  const keys::PublicKey& public_key() const { return public_key_; }

  // ECDSA over SHA-256 of the whole message, computed by the TPM (the digest is made here). A
  // driver error is Tpm, carrying it; r or s longer than 32 bytes or outside [1, n-1] is a
  // Signature error without reason. s is not normalised.
  Result<ecc_compact::Signature> try_sign(std::span<const std::uint8_t> message) const;

  // The x coordinate of the shared point, from the TPM's ECDH_ZGen. InvalidCurve (TPM untouched)
  // unless the peer is ecc_compact; a driver error, or a coordinate too long, is Tpm.
  Result<SharedSecret> ecdh(const keys::PublicKey& peer) const;

 private:
  Keypair(std::shared_ptr<TpmHandle> tpm, keys::PublicKey public_key, std::uint32_t handle)
      : tpm_(std::move(tpm)), public_key_(std::move(public_key)), handle_(handle) {}

  std::shared_ptr<TpmHandle> tpm_;
  keys::PublicKey public_key_;
  std::uint32_t handle_;
};

}  // namespace keys::tpm2
