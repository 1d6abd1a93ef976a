// Making the unit's key in a TPM and replacing it. The key is made under the storage primary,
// looked at, loaded and only then made persistent, under the transport's lock: a cut at any step
// leaves the handle empty (the next provision finishes) or holding the finished key.
#include <fmt/format.h>

#include <keys/tpm.hpp>
#include <trace/trace.hpp>
#include <tpm/response_code.hpp>
#include <tpm/transport.hpp>

#include "tarnwick/device/tpm.hpp"
#include "tpm_steps.hpp"

namespace tarnwick::tpm2 {

using namespace steps;

namespace {

using namespace std::chrono_literals;

// As many draws as the chip's provisioning makes: one key in two has no compact form, so six in a
// row are chance, and the next run draws afresh.
constexpr int max_key_attempts = 6;
// How long another process may hold the sequence lock (as long as a chip's node may be held).
constexpr auto lock_wait = 20s;

// The owner persistent handles the TCG keeps for keys other than this one; the unit's key goes
// after them.
struct ReservedRange {
  std::uint32_t first;
  std::uint32_t last;
  std::string_view what;
};
constexpr ReservedRange reserved_ranges[] = {
    {0x81000000, 0x8100FFFF, "storage primary keys"},
    {0x81010000, 0x8101FFFF, "endorsement primary keys"},
    {0x81020000, 0x8102FFFF, "device identity keys (IAK, IDevID)"},
};

// Usage before anything is sent when `handle` is one of those: a key made there could be taken
// for a primary or an identity by the programs that look there.
Result<void> check_not_reserved(std::uint32_t handle) {
  for (const auto& range : reserved_ranges) {
    if (handle < range.first || handle > range.last) continue;
    return fail(Error::chain(
        Error::Kind::Usage,
        fmt::format("TPM handle {} is in the range the TCG keeps for {} ({}-{}); nothing was "
                    "changed",
                    handle_text(handle), range.what, handle_text(range.first),
                    handle_text(range.last)),
        {fmt::format("this tool puts its key at {}-{} ({} unless ?handle= names another)",
                     handle_text(reserved_ranges[2].last + 1), handle_text(last_owner_handle),
                     handle_text(default_handle))}));
  }
  return {};
}

struct Loaded {
  std::uint32_t object;
  keys::PublicKey key;
};

// The storage primary, then unit keys under it until one is compactable, that one loaded. Both
// stay in `transients`.
Result<Loaded> make_loaded_key(Held& held, Transients& transients) {
  auto primary = held.check(held.tpm->create_storage_primary());
  if (!primary) return fail(primary.error());
  transients.add(primary->handle);
  for (int attempt = 0; attempt < max_key_attempts; ++attempt) {
    trace::line("provision", "key creation attempt {}/{}", attempt + 1, max_key_attempts);
    auto created = held.check(held.tpm->create_unit_key(primary->handle));
    if (!created) return fail(created.error());
    auto keypair = keys::tpm2::Keypair::from_point(nullptr, 0, keys::Network::Main,
                                                   created->key.x, created->key.y);
    if (!keypair) {
      trace::line("provision", "created key refused: {}", Error::from(keypair.error()).one_line());
      if (attempt + 1 < max_key_attempts) continue;
      const Error error = Error::from(keypair.error());
      if (keypair.error() == keys::Error::decode(keys::DecodeError::not_compact())) {
        auto causes = error.causes();
        causes.push_back(fmt::format(
            "{} keys created in a row were not compactable, which happens by chance about once "
            "in {} runs; nothing was made persistent: run the command again",
            max_key_attempts, 1 << max_key_attempts));
        return fail(Error::chain(Error::Kind::KeyNotCompact, error.message(), causes));
      }
      return fail(error);
    }
    auto loaded = held.check(held.tpm->load(primary->handle, *created));
    if (!loaded) return fail(loaded.error());
    transients.add(*loaded);
    return Loaded{*loaded, keypair->public_key()};
  }
  return fail(Error::Kind::Internal, "no key attempt was made");
}

// A socket and /dev/tpm0 have no resource manager: what a killed run had loaded stays in the
// TPM's few object slots. Under the sequence lock no run of this tool is between its steps, and
// no other program shares the TPM (a socket serves one connection, /dev/tpm0 opens once;
// /dev/tpmrm0 lists only this connection's objects), so whatever is there was left behind.
Result<void> flush_left_behind(Held& held) {
  auto flushed = held.check(held.tpm->flush_others());
  if (!flushed) return fail(flushed.error());
  if (*flushed > 0) trace::line("provision", "flushed {} transient objects left behind", *flushed);
  return {};
}

// The opening of every run that changes the handle: the TPM held, the sequence lock taken (and
// kept until the run is done), what a killed run left flushed, and the handle read.
struct Changing {
  Held held;
  ::tpm::SequenceLock lock;
  Found found;
};

Result<Changing> open_for_change(keys::tpm2::TpmHandle::Guard& guard, std::uint32_t handle) {
  if (auto allowed = check_not_reserved(handle); !allowed) return fail(allowed.error());
  // A run that changes the unit may free the slots a killed run left full (where no resource
  // manager keeps other programs' objects apart); a run that only reads never does.
  guard.allow_flushing_others();
  auto held = hold(guard);
  if (!held) return fail(held.error());
  auto lock = held->check(held->tpm->transport().lock(lock_wait));
  if (!lock) return fail(lock.error());
  if (auto flushed = flush_left_behind(*held); !flushed) return fail(flushed.error());
  auto found = read_handle(*held, handle);
  if (!found) return fail(found.error());
  return Changing{*held, std::move(*lock), std::move(*found)};
}

Error already_provisioned(std::uint32_t handle, const keys::PublicKey& key) {
  return Error::chain(Error::Kind::AlreadyProvisioned,
                      fmt::format("TPM handle {} already holds this tool's key", handle_text(handle)),
                      {"the unit is already provisioned: nothing was created or made persistent",
                       fmt::format("its key is {} ({})", key.to_string(), key_name(key))});
}

// What a key found at the handle means for a run that wanted it empty.
Error found_error(std::uint32_t handle, const Found& found) {
  if (found.state == KeyState::Provisioned) return already_provisioned(handle, *found.key);
  return occupied(handle, found.why_foreign);
}

bool nv_defined(const Error& error) {
  const auto* code = error.response_code();
  return code != nullptr && code->value == ::tpm::rc::nv_defined;
}

// Makes `loaded` persistent at `handle`. A run that lost the race for the handle learns from the
// TPM's refusal and reads the handle again: another run's finished key is already-provisioned.
Result<void> persist(Held& held, const Loaded& loaded, std::uint32_t handle) {
  auto persisted = held.check(held.tpm->make_persistent(loaded.object, handle));
  if (persisted) return {};
  if (!nv_defined(persisted.error())) return fail(persisted.error());
  trace::line("provision", "handle {} was filled meanwhile: reading it again", handle_text(handle));
  auto found = read_handle(held, handle);
  if (!found) return fail(found.error());
  if (found->state == KeyState::Empty) return fail(persisted.error());
  return fail(found_error(handle, *found));
}

}  // namespace

namespace steps {

Result<keys::Keypair> keypair_at(const std::shared_ptr<keys::tpm2::TpmHandle>& tpm,
                                 std::uint32_t handle, const keys::PublicKey& key) {
  const auto point = key.ecc_compact()->to_uncompressed();
  auto keypair = keys::tpm2::Keypair::from_point(tpm, handle, key.network(),
                                                 std::span(point).subspan(1, 32),
                                                 std::span(point).subspan(33, 32));
  if (!keypair) return fail(Error::from(keypair.error()));
  return keys::Keypair(std::move(*keypair));
}

}  // namespace steps

Result<keys::Keypair> Device::provision(const BeforeChange& before_change) const {
  keys::tpm2::TpmHandle::Guard guard(*tpm_);
  auto changing = open_for_change(guard, target_.handle);
  if (!changing) return fail(changing.error());
  Held& held = changing->held;
  const Found& found = changing->found;
  if (found.state != KeyState::Empty) return fail(found_error(target_.handle, found));
  if (before_change) {
    if (auto ok = before_change(); !ok) return fail(ok.error());
  }
  Transients transients(held);
  auto loaded = make_loaded_key(held, transients);
  if (!loaded) return fail(loaded.error());
  if (auto done = persist(held, *loaded, target_.handle); !done) return fail(done.error());
  trace::line("provision", "key {} made persistent at {}", loaded->key.to_string(),
              handle_text(target_.handle));
  return keypair_at(tpm_, target_.handle, loaded->key);
}

Result<keys::Keypair> Device::get_keypair(bool create, const BeforeChange& before_change) const {
  if (!create) {
    std::optional<Found> found;
    {
      keys::tpm2::TpmHandle::Guard guard(*tpm_);
      auto held = hold(guard);
      if (!held) return fail(held.error());
      auto read = read_handle(*held, target_.handle);
      if (!read) return fail(read.error());
      found = std::move(*read);
    }
    if (found->state == KeyState::Empty) return fail(not_provisioned(target_.handle));
    if (found->state == KeyState::Foreign) return fail(occupied(target_.handle, found->why_foreign));
    return keypair_at(tpm_, target_.handle, *found->key);
  }
  std::optional<keys::PublicKey> made;
  {
    keys::tpm2::TpmHandle::Guard guard(*tpm_);
    auto changing = open_for_change(guard, target_.handle);
    if (!changing) return fail(changing.error());
    Held& held = changing->held;
    const Found& found = changing->found;
    // Only this tool's key is ever replaced.
    if (found.state == KeyState::Foreign) return fail(occupied(target_.handle, found.why_foreign));
    // The new key is made and loaded before the old one goes, so a failure there changes nothing.
    Transients transients(held);
    auto loaded = make_loaded_key(held, transients);
    if (!loaded) return fail(loaded.error());
    if (before_change) {
      if (auto ok = before_change(); !ok) return fail(ok.error());
    }
    if (found.state == KeyState::Provisioned) {
      trace::line("provision", "evicting the key at {}", handle_text(target_.handle));
      if (auto evicted = held.check(held.tpm->evict(target_.handle)); !evicted)
        return fail(evicted.error());
    }
    // A cut here leaves the handle empty: the next provision finishes the unit.
    if (auto done = persist(held, *loaded, target_.handle); !done) return fail(done.error());
    made = loaded->key;
  }
  return keypair_at(tpm_, target_.handle, *made);
}

}  // namespace tarnwick::tpm2
