#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tpm/commands.hpp"
#include "tpm/transport.hpp"

// What the device layer asks of a TPM, each operation one or a few commands.
namespace tpm {

struct Info {
  std::uint32_t manufacturer_id = 0;
  std::string manufacturer;  // the four characters of the ID, trailing blanks and NULs dropped
  std::string vendor;        // vendor strings 1-4 joined, NULs dropped
  std::uint32_t firmware_version_1 = 0;
  std::uint32_t firmware_version_2 = 0;
  std::uint32_t spec_level = 0;
  std::uint32_t spec_revision = 0;  // times 100: 138 is revision 1.38
  std::uint32_t spec_year = 0;
  std::uint32_t spec_day_of_year = 0;
  bool ek_certificate_rsa = false;  // NV index 0x01C00002 exists
  bool ek_certificate_ecc = false;  // NV index 0x01C0000A exists
};

class Tpm {
 public:
  // Each command gets `command_timeout` for its answer, retries included.
  explicit Tpm(Transport transport,
               std::chrono::milliseconds command_timeout = std::chrono::seconds(10))
      : transport_(std::move(transport)), command_timeout_(command_timeout) {}

  Transport& transport() { return transport_; }

  // Whether a command that finds the TPM's slots full may flush the transient objects others
  // left and try once more. Off by default: only a run that changes the unit may, and never on
  // a node with a resource manager, where the objects belong to live programs.
  void allow_flushing_others(bool allowed) { flushing_others_ = allowed; }

  // The public area at `object`, or nothing when the handle holds no object.
  Result<std::optional<PublicArea>> read_public(std::uint32_t object);
  // The storage primary of the owner hierarchy from the standard template, loaded as a transient
  // object; the same TPM gives the same key every time.
  Result<CreatedPrimary> create_storage_primary();
  // A new unit key under `parent`, not yet loaded: the caller may look at its point and draw again.
  Result<Created> create_unit_key(std::uint32_t parent);
  Result<std::uint32_t> load(std::uint32_t parent, const Created& key);
  // Copies the loaded `object` to `persistent`; the TPM refuses an occupied handle with
  // TPM_RC_NV_DEFINED.
  Result<void> make_persistent(std::uint32_t object, std::uint32_t persistent);
  // Removes the persistent object at `persistent` for good.
  Result<void> evict(std::uint32_t persistent);
  Result<void> flush(std::uint32_t object);
  // A policy session of this connection's own, for policy_secret; flush() ends it.
  Result<std::uint32_t> start_policy_session();
  // Checks that `object` takes the empty authorisation, with PolicySecret in `session`, which
  // changes nothing but that session. A wrong authorisation is refused like any command (by
  // its code: TPM_RC_BAD_AUTH for a noDA object); to an object without noDA it costs a
  // dictionary-attack count, so such an object is never asked.
  Result<void> policy_secret(std::uint32_t object, std::uint32_t session);
  // ECDSA over a SHA-256 digest.
  Result<Signature> sign(std::uint32_t key, std::span<const std::uint8_t> digest);
  // The shared point with the peer's public point; never traced.
  Result<SharedPoint> ecdh(std::uint32_t key, std::span<const std::uint8_t> x,
                           std::span<const std::uint8_t> y);

  Result<Info> info();
  // The handles of one kind (0x81 persistent, 0x80 transient, 0x01 NV index), in order.
  Result<std::vector<std::uint32_t>> handles(std::uint8_t kind);
  // Flushes every transient object and loaded session this connection did not make itself; how
  // many it flushed.
  Result<std::size_t> flush_others();

 private:
  // Sends `command`; a refusal becomes an error (TPM_RC_INITIALIZE NotStarted). On
  // TPM_RC_OBJECT_MEMORY or _SESSION_MEMORY it flushes the objects and sessions others left and
  // sends once more where allowed (see allow_flushing_others); otherwise that is MemoryFull.
  Result<Body> run(const Command& command);
  Result<Body> run_once(const Command& command);
  Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> fixed_properties();
  Result<bool> nv_index_exists(std::uint32_t index);
  Result<std::vector<std::uint32_t>> loaded_sessions();

  Transport transport_;
  std::chrono::milliseconds command_timeout_;
  // Transient objects and sessions this connection made and has not flushed: kept when freeing
  // memory.
  std::set<std::uint32_t> own_;
  bool flushing_others_ = false;
};

}  // namespace tpm
