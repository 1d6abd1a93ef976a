/*
 * Runs signing and key agreement on a P-256 key held by a TPM, over a connection that several key
 * pairs may share through one TpmHandle. Each operation takes a Guard, asks its tpm() for the
 * connection, sends one command and hands a failure to note(). A failure that means the connection
 * is gone drops it, and the next tpm() connects again. Numbers from the TPM may be shorter or
 * longer than 32 bytes and are brought to exactly 32 before use.
 */
#include "keys/tpm.hpp"

#include <botan/hash.h>
#include <fmt/format.h>

#include <algorithm>

namespace keys::tpm2 {

namespace {

::tpm::Result<::tpm::Transport> connect(const Connection& connection) {
  return connection.socket ? ::tpm::Transport::connect_socket(connection.path, connection.system)
                           : ::tpm::Transport::open_node(connection.path, connection.system);
}

// A TPM's ECC parameter may come without its leading zero bytes; the signature wants 32.
std::optional<std::array<std::uint8_t, 32>> scalar(const std::vector<std::uint8_t>& bytes) {
  // Skips leading zeros only while more than 32 bytes are left: 33 bytes starting with 00 give
  // skip = 1, while 32 or fewer leave it at 0, so a short number keeps its own zeros.
  std::size_t skip = 0;
  while (bytes.size() - skip > 32 && bytes[skip] == 0) ++skip;
  // A nonzero byte stands in front of the last 32, so the number does not fit.
  if (bytes.size() - skip > 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  // Right-aligned: 31 bytes land in out[1] to out[31], and out[0] keeps its zero.
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end(),
            out.end() - static_cast<std::ptrdiff_t>(bytes.size() - skip));
  return out;
}

}  // namespace

::tpm::Result<std::shared_ptr<TpmHandle>> TpmHandle::open(Connection connection) {
  auto transport = connect(connection);
  if (!transport) return std::unexpected(transport.error());
  return std::make_shared<TpmHandle>(std::move(connection), ::tpm::Tpm(std::move(*transport)));
}

::tpm::Result<::tpm::Tpm*> TpmHandle::Guard::tpm() {
  // Empty after note() dropped the connection; a failed reconnect leaves it empty, so the next
  // call tries again.
  if (!handle_.tpm_) {
    auto transport = connect(handle_.connection_);
    if (!transport) return std::unexpected(transport.error());
    handle_.tpm_.emplace(std::move(*transport));
    // The new Tpm has not seen an earlier allow_flushing_others() of this guard, so the setting is
    // passed on here.
    handle_.tpm_->allow_flushing_others(flushing_others_);
  }
  return &*handle_.tpm_;
}

void TpmHandle::Guard::allow_flushing_others() {
  flushing_others_ = true;
  if (handle_.tpm_) handle_.tpm_->allow_flushing_others(true);
}

// The Tpm outlives the guard, so a permission given for this guard is taken back before the next
// one uses the connection.
TpmHandle::Guard::~Guard() {
  if (flushing_others_ && handle_.tpm_) handle_.tpm_->allow_flushing_others(false);
}

// Other errors are answers over a working connection and keep it. A reset ends the Tpm that tpm()
// pointed to, so that pointer must not be used after this call.
void TpmHandle::Guard::note(const ::tpm::Error& error) {
  if (error.as<::tpm::NoResponse>() || error.as<::tpm::ConnectionClosed>()) handle_.tpm_.reset();
}

Result<Keypair> Keypair::from_point(std::shared_ptr<TpmHandle> tpm, std::uint32_t handle,
                                    Network network, std::span<const std::uint8_t> x,
                                    std::span<const std::uint8_t> y) {
  // A TPM may drop a coordinate's leading zeros: each goes right-aligned into its 32 bytes.
  const auto coordinate = [](std::span<const std::uint8_t> c) {
    return scalar(std::vector<std::uint8_t>(c.begin(), c.end()));
  };
  const auto cx = coordinate(x);
  const auto cy = coordinate(y);
  if (!cx || !cy) return std::unexpected(Error::ecc_compact());
  // The uncompressed form is 65 bytes: the tag 0x04, 32 bytes of x and 32 bytes of y.
  std::vector<std::uint8_t> encoded{0x04};
  encoded.insert(encoded.end(), cx->begin(), cx->end());
  encoded.insert(encoded.end(), cy->begin(), cy->end());
  auto key = ecc_compact::PublicKey::from_bytes(encoded);
  if (!key) return std::unexpected(key.error());
  return Keypair(std::move(tpm), keys::PublicKey(network, std::move(*key)), handle);
}

Result<ecc_compact::Signature> Keypair::try_sign(std::span<const std::uint8_t> message) const {
  const auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  hash->update(message.data(), message.size());
  const auto digest = hash->final_stdvec();
  // The lambda ends the guard's life before the answer is examined, and lets both failures leave
  // by one path.
  auto answer = [&]() -> ::tpm::Result<::tpm::Signature> {
    TpmHandle::Guard guard(*tpm_);
    auto tpm = guard.tpm();
    if (!tpm) return std::unexpected(tpm.error());
    auto signature = (*tpm)->sign(handle_, digest);
    if (!signature) guard.note(signature.error());
    return signature;
  }();
  if (!answer) return std::unexpected(Error::tpm(Cause::of(answer.error())));
  const auto r = scalar(answer->r);
  const auto s = scalar(answer->s);
  if (!r || !s) return std::unexpected(Error::signature());
  std::array<std::uint8_t, 64> rs{};
  std::copy(r->begin(), r->end(), rs.begin());
  std::copy(s->begin(), s->end(), rs.begin() + 32);
  auto signature = ecc_compact::Signature::from_rs(rs);
  if (!signature) return std::unexpected(Error::signature());
  return *signature;
}

Result<SharedSecret> Keypair::ecdh(const keys::PublicKey& peer) const {
  const auto* peer_key = peer.ecc_compact();
  if (peer_key == nullptr) return std::unexpected(Error::invalid_curve());
  const auto point = peer_key->to_uncompressed();
  const auto x = std::span(point).subspan(1, 32);
  const auto y = std::span(point).subspan(33, 32);
  auto answer = [&]() -> ::tpm::Result<::tpm::SharedPoint> {
    TpmHandle::Guard guard(*tpm_);
    auto tpm = guard.tpm();
    if (!tpm) return std::unexpected(tpm.error());
    auto shared = (*tpm)->ecdh(handle_, x, y);
    if (!shared) guard.note(shared.error());
    return shared;
  }();
  if (!answer) return std::unexpected(Error::tpm(Cause::of(answer.error())));
  // The x coordinate, right-aligned in 32 bytes (a TPM may drop its leading zeros); no copy of
  // it lives outside wiped storage.
  const auto& shared_x = answer->x;
  // The same steps as scalar(), done here because scalar() would leave the secret in a plain
  // array.
  std::size_t skip = 0;
  while (shared_x.size() - skip > 32 && shared_x[skip] == 0) ++skip;
  if (shared_x.size() - skip > 32) {
    return std::unexpected(Error::tpm(
        Cause{fmt::format("the TPM's shared secret has {} bytes, expected 32", shared_x.size()),
              {},
              error_kind::Kind::NoAnswer}));
  }
  SharedSecret secret(32, 0);
  std::copy(shared_x.begin() + static_cast<std::ptrdiff_t>(skip), shared_x.end(),
            secret.end() - static_cast<std::ptrdiff_t>(shared_x.size() - skip));
  return secret;
}

}  // namespace keys::tpm2
