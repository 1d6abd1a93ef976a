#include "tpm/commands.hpp"

#include <fmt/format.h>

namespace tpm {
namespace {

// Schemes whose details are a hash alone (ECDSA, ECDH, ECSCHNORR, SM2, ECMQV). ECDAA adds a
// counter; no key of this library's has it, and an area with it is left unparsed.
bool hash_only_scheme(std::uint16_t scheme) {
  return scheme == 0x0018 || scheme == 0x0019 || scheme == 0x001C || scheme == 0x001B ||
         scheme == 0x001D;
}

// KDF schemes, whose details are a hash (MGF1, KDF1-SP800-56A, KDF2, KDF1-SP800-108).
bool known_kdf(std::uint16_t kdf) {
  return kdf == 0x0007 || kdf == 0x0020 || kdf == 0x0021 || kdf == 0x0022;
}

// The header and the password session's authorisation area, then the parameters; the size field
// is filled in last.
class CommandWriter {
 public:
  CommandWriter(std::uint32_t code, bool sessions, std::span<const std::uint32_t> handles)
      : code_(code), sessions_(sessions) {
    w_.u16(sessions ? tag::sessions : tag::no_sessions).u32(0).u32(code);
    for (const auto h : handles) w_.u32(h);
    if (sessions) {
      // TPMS_AUTH_COMMAND for TPM_RS_PW: no nonce, no attributes, an empty password.
      w_.u32(9).u32(handle::password_session).u16(0).u8(0).u16(0);
    }
  }
  Writer& params() { return w_; }
  Command finish(std::size_t response_handles) {
    auto bytes = w_.take();
    const auto size = static_cast<std::uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    return Command{code_, std::move(bytes), response_handles, sessions_};
  }

 private:
  std::uint32_t code_;
  bool sessions_;
  Writer w_;
};

// TPM2B_SENSITIVE_CREATE with an empty userAuth and no data, TPM2B_PUBLIC, no outsideInfo and no
// PCRs: the parameters Create and CreatePrimary share.
void creation_parameters(Writer& w, const EccPublic& in_public) {
  w.u16(4).u16(0).u16(0);
  w.tpm2b(marshal(in_public));
  w.u16(0);
  w.u32(0);
}

Error malformed(std::uint32_t code, std::string what) {
  return Malformed{code, std::move(what)};
}

template <class T>
std::vector<std::uint8_t> copy(std::span<const T> bytes) {
  return {bytes.begin(), bytes.end()};
}

// TPMT_TK_CREATION: tag, hierarchy, digest.
void skip_creation_ticket(Reader& r) {
  r.u16();
  r.u32();
  r.tpm2b();
}

Result<EccPublic> ecc_public_of(std::uint32_t code, std::span<const std::uint8_t> bytes) {
  auto key = parse_ecc_public(bytes);
  if (!key) return std::unexpected(malformed(code, "the public area is not a readable ECC key"));
  return *key;
}

}  // namespace

std::vector<std::uint8_t> marshal(const EccPublic& key) {
  Writer w;
  w.u16(alg::ecc).u16(key.name_alg).u32(key.attributes).tpm2b(key.auth_policy);
  w.u16(key.symmetric);
  if (key.symmetric != alg::null) w.u16(key.symmetric_bits).u16(key.symmetric_mode);
  w.u16(key.scheme);
  if (key.scheme != alg::null) w.u16(key.scheme_hash);
  w.u16(key.curve);
  w.u16(key.kdf);
  if (key.kdf != alg::null) w.u16(key.kdf_hash);
  w.tpm2b(key.x).tpm2b(key.y);
  return w.take();
}

namespace {

// The ECC area in `bytes`; `unsupported` tells a well-formed area with a scheme or KDF this
// library does not read from a malformed one.
std::optional<EccPublic> parse_ecc(std::span<const std::uint8_t> bytes, bool& unsupported) {
  unsupported = false;
  Reader r(bytes);
  if (r.u16() != alg::ecc) return std::nullopt;
  EccPublic key;
  key.name_alg = r.u16();
  key.attributes = r.u32();
  key.auth_policy = copy(r.tpm2b());
  key.symmetric = r.u16();
  if (key.symmetric != alg::null) {
    key.symmetric_bits = r.u16();
    key.symmetric_mode = r.u16();
  }
  key.scheme = r.u16();
  if (key.scheme != alg::null) {
    if (!hash_only_scheme(key.scheme)) {
      unsupported = true;
      return std::nullopt;
    }
    key.scheme_hash = r.u16();
  }
  key.curve = r.u16();
  key.kdf = r.u16();
  if (key.kdf != alg::null) {
    if (!known_kdf(key.kdf)) {
      unsupported = true;
      return std::nullopt;
    }
    key.kdf_hash = r.u16();
  }
  key.x = copy(r.tpm2b());
  key.y = copy(r.tpm2b());
  if (!r.done()) return std::nullopt;
  return key;
}

}  // namespace

std::optional<EccPublic> parse_ecc_public(std::span<const std::uint8_t> bytes) {
  bool unsupported = false;
  return parse_ecc(bytes, unsupported);
}

EccPublic storage_primary_template() {
  EccPublic key;
  key.attributes = attr::fixed_tpm | attr::fixed_parent | attr::sensitive_data_origin |
                   attr::user_with_auth | attr::no_da | attr::restricted | attr::decrypt;
  key.symmetric = alg::aes;
  key.symmetric_bits = 128;
  key.symmetric_mode = alg::cfb;
  return key;
}

EccPublic unit_key_template() {
  EccPublic key;
  key.attributes = attr::fixed_tpm | attr::fixed_parent | attr::sensitive_data_origin |
                   attr::user_with_auth | attr::no_da | attr::sign | attr::decrypt;
  return key;
}

bool has_unit_key_template(const EccPublic& key) {
  EccPublic without_point = key;
  without_point.x.clear();
  without_point.y.clear();
  return without_point == unit_key_template();
}

Command get_capability(std::uint32_t capability, std::uint32_t property, std::uint32_t count) {
  CommandWriter c(cc::get_capability, false, {});
  c.params().u32(capability).u32(property).u32(count);
  return c.finish(0);
}

Command read_public(std::uint32_t object) {
  const std::uint32_t handles[] = {object};
  return CommandWriter(cc::read_public, false, handles).finish(0);
}

Command create_primary(std::uint32_t hierarchy, const EccPublic& in_public) {
  const std::uint32_t handles[] = {hierarchy};
  CommandWriter c(cc::create_primary, true, handles);
  creation_parameters(c.params(), in_public);
  return c.finish(1);
}

Command create(std::uint32_t parent, const EccPublic& in_public) {
  const std::uint32_t handles[] = {parent};
  CommandWriter c(cc::create, true, handles);
  creation_parameters(c.params(), in_public);
  return c.finish(0);
}

Command load(std::uint32_t parent, std::span<const std::uint8_t> in_private,
             std::span<const std::uint8_t> in_public) {
  const std::uint32_t handles[] = {parent};
  CommandWriter c(cc::load, true, handles);
  c.params().tpm2b(in_private).tpm2b(in_public);
  return c.finish(1);
}

Command evict_control(std::uint32_t object, std::uint32_t persistent) {
  const std::uint32_t handles[] = {handle::owner, object};
  CommandWriter c(cc::evict_control, true, handles);
  c.params().u32(persistent);
  return c.finish(0);
}

Command flush_context(std::uint32_t object) {
  // The handle to flush is a parameter, not a handle of the command: no authorisation.
  CommandWriter c(cc::flush_context, false, {});
  c.params().u32(object);
  return c.finish(0);
}

Command sign(std::uint32_t key, std::span<const std::uint8_t> digest) {
  const std::uint32_t handles[] = {key};
  CommandWriter c(cc::sign, true, handles);
  // The digest was made on the host, so the TPM gets a NULL ticket: it signs only for an
  // unrestricted key, which this is.
  c.params()
      .tpm2b(digest)
      .u16(alg::ecdsa)
      .u16(alg::sha256)
      .u16(tag::hashcheck)
      .u32(handle::null)
      .u16(0);
  return c.finish(0);
}

Command ecdh_zgen(std::uint32_t key, std::span<const std::uint8_t> x,
                  std::span<const std::uint8_t> y) {
  const std::uint32_t handles[] = {key};
  CommandWriter c(cc::ecdh_zgen, true, handles);
  Writer point;
  point.tpm2b(x).tpm2b(y);
  c.params().tpm2b(point.data());
  return c.finish(0);
}

Command start_policy_session() {
  const std::uint32_t handles[] = {handle::null, handle::null};  // no salt key, no bind object
  CommandWriter c(cc::start_auth_session, false, handles);
  // nonceCaller must be 16 bytes or more. Without salt or bind there is no session key, and this
  // session authorises nothing: its nonce need not be random.
  const std::vector<std::uint8_t> nonce_caller(32, 0);
  c.params()
      .tpm2b(nonce_caller)
      .u16(0)  // no encrypted salt
      .u8(session_type::policy)
      .u16(alg::null)  // no parameter encryption
      .u16(alg::sha256);
  return c.finish(1);
}

Command policy_secret(std::uint32_t object, std::uint32_t session) {
  const std::uint32_t handles[] = {object, session};
  CommandWriter c(cc::policy_secret, true, handles);
  c.params().u16(0).u16(0).u16(0).u32(0);  // nonceTPM, cpHashA, policyRef, expiration
  return c.finish(0);
}

Result<Response> parse_response(const Command& command, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < header_size)
    return std::unexpected(malformed(
        command.code, fmt::format("{} bytes arrived, fewer than a header's 10", bytes.size())));
  Reader r(bytes);
  Response response;
  response.tag = r.u16();
  const std::uint32_t size = r.u32();
  response.code = r.u32();
  if (size != bytes.size())
    return std::unexpected(malformed(
        command.code, fmt::format("the header says {} bytes, {} arrived", size, bytes.size())));
  if (response.code != rc::success) {
    // A refusal is the header alone, tagged without sessions.
    if (response.tag != tag::no_sessions || size != header_size)
      return std::unexpected(malformed(
          command.code, fmt::format("a refusal ({:#x}) with tag {:#06x} and {} bytes",
                                    response.code, response.tag, size)));
    return response;
  }
  const std::uint16_t expected_tag = command.sessions ? tag::sessions : tag::no_sessions;
  if (response.tag != expected_tag)
    return std::unexpected(malformed(
        command.code, fmt::format("tag {:#06x} where {:#06x} belongs", response.tag, expected_tag)));
  const auto rest = r.bytes(r.remaining());
  response.body.assign(rest.begin(), rest.end());
  return response;
}

Result<Body> parse_body(const Command& command, const Response& response) {
  Reader r(response.body);
  Body body;
  for (std::size_t i = 0; i < command.response_handles; ++i) body.handles.push_back(r.u32());
  std::span<const std::uint8_t> parameters;
  if (command.sessions) {
    const std::uint32_t parameter_size = r.u32();
    if (!r.ok() || parameter_size > r.remaining())
      return std::unexpected(malformed(command.code, "the parameter size exceeds the response"));
    parameters = r.bytes(parameter_size);
    // The password session's answer: an empty nonce, the attributes, an empty hmac.
    const auto nonce = r.tpm2b();
    r.u8();
    const auto hmac = r.tpm2b();
    if (!r.done() || !nonce.empty() || !hmac.empty())
      return std::unexpected(
          malformed(command.code, "the session area is not one password session's answer"));
  } else {
    if (!r.ok())
      return std::unexpected(malformed(command.code, "the response is shorter than its handles"));
    parameters = r.bytes(r.remaining());
  }
  body.parameters.assign(parameters.begin(), parameters.end());
  return body;
}

Result<CapabilityData> parse_get_capability(const Body& body, std::uint32_t capability) {
  Reader r(body.parameters);
  CapabilityData data;
  const std::uint8_t more = r.u8();
  data.more = more == 1;
  data.capability = r.u32();
  if (more > 1 || data.capability != capability)
    return std::unexpected(malformed(cc::get_capability, "the capability is not the one asked"));
  const std::uint32_t count = r.u32();
  // The count is not trusted for an allocation: the reader stops at the end of the bytes.
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    if (capability == cap::handles) {
      const auto h = r.u32();
      if (r.ok()) data.handles.push_back(h);
    } else if (capability == cap::tpm_properties) {
      const auto property = r.u32();
      const auto value = r.u32();
      if (r.ok()) data.properties.emplace_back(property, value);
    } else {
      r.fail();
    }
  }
  if (!r.done())
    return std::unexpected(
        malformed(cc::get_capability, fmt::format("the list of {} does not fit its bytes", count)));
  return data;
}

Result<PublicArea> parse_read_public(const Body& body) {
  Reader r(body.parameters);
  PublicArea area;
  const auto out_public = r.tpm2b();
  area.name = copy(r.tpm2b());
  r.tpm2b();  // qualifiedName
  if (!r.done() || out_public.size() < 2)
    return std::unexpected(malformed(cc::read_public, "the public area does not fit its bytes"));
  area.bytes = copy(out_public);
  area.type = static_cast<std::uint16_t>(out_public[0] << 8 | out_public[1]);
  if (area.type == alg::ecc) {
    // Another program's key may use what this library does not read (an ECDAA scheme): it stays
    // a foreign key, known by its type and bytes. An area that does not fit its size is no key.
    bool unsupported = false;
    area.ecc = parse_ecc(out_public, unsupported);
    if (!area.ecc && !unsupported)
      return std::unexpected(malformed(cc::read_public, "the ECC public area does not fit its size"));
  }
  return area;
}

Result<CreatedPrimary> parse_create_primary(const Body& body) {
  Reader r(body.parameters);
  const auto out_public = r.tpm2b();
  r.tpm2b();  // creationData
  r.tpm2b();  // creationHash
  skip_creation_ticket(r);
  r.tpm2b();  // name
  if (!r.done() || body.handles.size() != 1)
    return std::unexpected(malformed(cc::create_primary, "the parameters do not fit their bytes"));
  auto key = ecc_public_of(cc::create_primary, out_public);
  if (!key) return std::unexpected(key.error());
  return CreatedPrimary{body.handles[0], std::move(*key)};
}

Result<Created> parse_create(const Body& body) {
  Reader r(body.parameters);
  const auto out_private = r.tpm2b();
  const auto out_public = r.tpm2b();
  r.tpm2b();  // creationData
  r.tpm2b();  // creationHash
  skip_creation_ticket(r);
  if (!r.done())
    return std::unexpected(malformed(cc::create, "the parameters do not fit their bytes"));
  auto key = ecc_public_of(cc::create, out_public);
  if (!key) return std::unexpected(key.error());
  return Created{copy(out_private), copy(out_public), std::move(*key)};
}

Result<std::uint32_t> parse_load(const Body& body) {
  Reader r(body.parameters);
  r.tpm2b();  // name
  if (!r.done() || body.handles.size() != 1)
    return std::unexpected(malformed(cc::load, "the parameters do not fit their bytes"));
  return body.handles[0];
}

Result<void> parse_empty(const Command& command, const Body& body) {
  if (!body.parameters.empty())
    return std::unexpected(malformed(command.code, "parameters where none belong"));
  return {};
}

Result<Signature> parse_sign(const Body& body) {
  Reader r(body.parameters);
  const auto sig_alg = r.u16();
  const auto hash = r.u16();
  Signature signature{copy(r.tpm2b()), copy(r.tpm2b())};
  if (!r.done() || sig_alg != alg::ecdsa || hash != alg::sha256)
    return std::unexpected(malformed(cc::sign, "not one ECDSA/SHA-256 signature"));
  return signature;
}

Result<std::uint32_t> parse_start_auth_session(const Body& body) {
  Reader r(body.parameters);
  r.tpm2b();  // nonceTPM
  if (!r.done() || body.handles.size() != 1)
    return std::unexpected(
        malformed(cc::start_auth_session, "the parameters do not fit their bytes"));
  const std::uint32_t session = body.handles[0];
  if (session >> 24 != handle::first_policy_session >> 24)
    return std::unexpected(malformed(
        cc::start_auth_session, fmt::format("{:#010x} is not a policy session's handle", session)));
  return session;
}

Result<void> parse_policy_secret(const Body& body) {
  Reader r(body.parameters);
  r.tpm2b();  // timeout
  r.u16();    // the ticket's tag, hierarchy and digest
  r.u32();
  r.tpm2b();
  if (!r.done())
    return std::unexpected(malformed(cc::policy_secret, "the parameters do not fit their bytes"));
  return {};
}

Result<SharedPoint> parse_ecdh_zgen(const Body& body) {
  Reader r(body.parameters);
  Reader point(r.tpm2b());
  const auto x = point.tpm2b();
  const auto y = point.tpm2b();
  if (!r.done() || !point.done())
    return std::unexpected(malformed(cc::ecdh_zgen, "the point does not fit its bytes"));
  return SharedPoint{{x.begin(), x.end()}, {y.begin(), y.end()}};
}

}  // namespace tpm
