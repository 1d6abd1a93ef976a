/*
 * Runs TPM commands over a transport and turns their answers into typed results. Most operations
 * build a command, send it through run() and parse the body; run() adds one flush and one repeat
 * to run_once() when the TPM is out of object or session memory. The set own_ ties the methods
 * together: those that load an object or open a session add its handle, flush() removes it, and
 * flush_others() spares whatever is in it. Queries and flushes go through run_once() directly, so
 * freeing memory cannot start another round of freeing.
 */
#include "tpm/tpm.hpp"

#include <trace/trace.hpp>

namespace tpm {
namespace {

// Enough for one answer to list every handle a TPM keeps; a longer list comes in parts.
constexpr std::uint32_t handles_per_call = 64;

// Unpacks four characters, highest byte first, and skips zero bytes: 0x41420000 gives "AB".
std::string chars_of(std::uint32_t value) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>(value >> shift);
    if (c != '\0') s.push_back(c);
  }
  return s;
}

}  // namespace

// Sends a command without any remedy for full memory. The caller gets a parsed body or an error
// that tells a failed exchange, a TPM not started and any other refusal apart.
Result<Body> Tpm::run_once(const Command& command) {
  // The time limit is absolute and set anew for each call, so the repeat in run() gets the full
  // allowance again.
  auto response = transport_.exchange(command, transport_.system().now() + command_timeout_);
  if (!response) return std::unexpected(response.error());
  if (response->code == rc::initialize)
    return std::unexpected(Error(NotStarted{transport_.path(), command.code,
                                            !transport_.kernel_node()}));
  if (response->code != rc::success)
    return std::unexpected(Error(Refused{command.code, response->code}));
  return parse_body(command, *response);
}

// For commands that may need a free object or session slot. At most one repeat follows, so a TPM
// that stays full gives an error and not a loop.
Result<Body> Tpm::run(const Command& command) {
  auto body = run_once(command);
  if (body || !ResponseCode::decode(body.error().response_code()).out_of_memory()) return body;
  const std::uint32_t code = body.error().response_code();
  // Flushing needs both the caller's permission and a transport without a resource manager.
  // Otherwise MemoryFull reports the shortage, together with whether the transport is managed.
  if (!flushing_others_ || transport_.resource_managed()) {
    trace::line("tpm", "{}: {}; not flushing what others hold", command_name(command.code),
                ResponseCode::decode(code).name());
    return std::unexpected(
        Error(MemoryFull{command.code, code, transport_.resource_managed()}));
  }
  // Neither a socket nor /dev/tpm0 has a resource manager: transient objects of a killed run
  // stay in the TPM's few slots until someone flushes them.
  trace::line("tpm", "{}: {}; flushing what others left", command_name(command.code),
              ResponseCode::decode(body.error().response_code()).name());
  // If the clean-up fails, its error replaces the original one and the command is not sent again.
  auto flushed = flush_others();
  if (!flushed) return std::unexpected(flushed.error());
  return run_once(command);
}

// Has three outcomes: a public area, an empty optional when nothing is at the handle, and an error
// for the rest. Callers must check both layers.
Result<std::optional<PublicArea>> Tpm::read_public(std::uint32_t object) {
  const auto command = tpm::read_public(object);
  auto body = run(command);
  if (!body) {
    // An empty persistent handle: TPM_RC_HANDLE for the first handle.
    const auto code = ResponseCode::decode(body.error().response_code());
    // All three parts must match: 0x18B, handle 1, means absent, while the same base reported for
    // a parameter or session stays an error.
    if (code.base == rc::handle && code.format == ResponseCode::Format::Handle &&
        code.number == 1)
      return std::nullopt;
    return std::unexpected(body.error());
  }
  auto area = parse_read_public(*body);
  if (!area) return std::unexpected(area.error());
  return std::optional<PublicArea>(std::move(*area));
}

Result<CreatedPrimary> Tpm::create_storage_primary() {
  const auto command = tpm::create_primary(handle::owner, storage_primary_template());
  auto body = run(command);
  if (!body) return std::unexpected(body.error());
  auto primary = parse_create_primary(*body);
  // Recorded so that a later flush_others() spares it. The object keeps its slot until the caller
  // flushes it.
  if (primary) own_.insert(primary->handle);
  return primary;
}

// The TPM returns the new key as blobs and does not keep it loaded. To use it, pass the result to
// load() with the same parent.
Result<Created> Tpm::create_unit_key(std::uint32_t parent) {
  auto body = run(tpm::create(parent, unit_key_template()));
  if (!body) return std::unexpected(body.error());
  return parse_create(*body);
}

Result<std::uint32_t> Tpm::load(std::uint32_t parent, const Created& key) {
  auto body = run(tpm::load(parent, key.private_blob, key.public_bytes));
  if (!body) return std::unexpected(body.error());
  auto loaded = parse_load(*body);
  if (loaded) own_.insert(*loaded);
  return loaded;
}

// The persistent copy is separate from the transient object, which stays loaded and still has to
// be flushed.
Result<void> Tpm::make_persistent(std::uint32_t object, std::uint32_t persistent) {
  const auto command = evict_control(object, persistent);
  auto body = run(command);
  if (!body) return std::unexpected(body.error());
  return parse_empty(command, *body);
}

Result<void> Tpm::evict(std::uint32_t persistent) {
  // EvictControl on a persistent handle removes it; the second handle names it again.
  const auto command = evict_control(persistent, persistent);
  auto body = run(command);
  if (!body) return std::unexpected(body.error());
  return parse_empty(command, *body);
}

// Uses run_once() because flush_others() calls this method; going through run() could make the two
// call each other.
Result<void> Tpm::flush(std::uint32_t object) {
  const auto command = flush_context(object);
  auto body = run_once(command);
  if (!body) return std::unexpected(body.error());
  // Dropped as soon as the TPM accepts the command, even if the body then fails to parse. The TPM
  // can reuse a handle value, and a stale entry would shield someone else's object.
  own_.erase(object);
  return parse_empty(command, *body);
}

Result<std::uint32_t> Tpm::start_policy_session() {
  auto body = run(tpm::start_policy_session());
  if (!body) return std::unexpected(body.error());
  auto session = parse_start_auth_session(*body);
  // Sessions share the set with objects; the handle ranges differ, so their entries cannot
  // collide.
  if (session) own_.insert(*session);
  return session;
}

Result<void> Tpm::policy_secret(std::uint32_t object, std::uint32_t session) {
  auto body = run(tpm::policy_secret(object, session));
  if (!body) return std::unexpected(body.error());
  return parse_policy_secret(*body);
}

Result<Signature> Tpm::sign(std::uint32_t key, std::span<const std::uint8_t> digest) {
  auto body = run(tpm::sign(key, digest));
  if (!body) return std::unexpected(body.error());
  return parse_sign(*body);
}

Result<SharedPoint> Tpm::ecdh(std::uint32_t key, std::span<const std::uint8_t> x,
                              std::span<const std::uint8_t> y) {
  // Declared before run() and alive until the return, so it spans both the exchange that carries
  // the shared point and its parsing.
  const trace::Withhold secret;
  auto body = run(ecdh_zgen(key, x, y));
  if (!body) return std::unexpected(body.error());
  return parse_ecdh_zgen(*body);
}

// Collects all handles of one kind, page by page. A handle of another kind or below the expected
// start fails the whole call, and what was gathered so far is dropped.
Result<std::vector<std::uint32_t>> Tpm::handles(std::uint8_t kind) {
  std::vector<std::uint32_t> found;
  // The kind is the top byte of a handle: 0x80 starts the search at 0x80000000.
  std::uint32_t next = std::uint32_t{kind} << 24;
  while (true) {
    // GetCapability needs no object slot, so it never waits for a flush (which uses it).
    auto body = run_once(get_capability(cap::handles, next, handles_per_call));
    if (!body) return std::unexpected(body.error());
    auto data = parse_get_capability(*body, cap::handles);
    if (!data) return std::unexpected(data.error());
    for (const auto h : data->handles) {
      // The TPM lists handles of the asked kind from `next` on; anything else ends the list.
      if (h >> 24 != kind || h < next)
        return std::unexpected(Error(Malformed{cc::get_capability, "a handle out of order"}));
      found.push_back(h);
      // The next page starts just past the last handle. This also makes a repeated handle count as
      // out of order.
      next = h + 1;
    }
    // An empty page ends the loop even if the TPM claims there is more, since next would not move
    // and the same question would repeat forever.
    if (!data->more || data->handles.empty()) return found;
  }
}

Result<std::vector<std::uint32_t>> Tpm::loaded_sessions() {
  // A TPM holds a handful of loaded sessions (swtpm three): one answer lists them all, and the
  // list goes on from the HMAC sessions' handles to the policy sessions'.
  auto body = run_once(get_capability(cap::handles, handle::first_hmac_session, handles_per_call));
  if (!body) return std::unexpected(body.error());
  auto data = parse_get_capability(*body, cap::handles);
  if (!data) return std::unexpected(data.error());
  std::uint32_t next = handle::first_hmac_session;
  for (const auto h : data->handles) {
    // One rising check covers both kinds, because policy session handles lie above HMAC ones. The
    // top byte may not go past that of the policy sessions.
    if (h < next || h >> 24 > handle::first_policy_session >> 24)
      return std::unexpected(Error(Malformed{cc::get_capability, "a session handle out of order"}));
    next = h + 1;
  }
  return data->handles;
}

// Lists objects and sessions before it flushes anything, then returns how many it removed. If one
// flush fails, those already done stay done.
Result<std::size_t> Tpm::flush_others() {
  auto transients = handles(static_cast<std::uint8_t>(handle::first_transient >> 24));
  if (!transients) return std::unexpected(transients.error());
  // A run killed between opening a session and flushing it leaves the session in a TPM without
  // resource manager, as it leaves objects.
  auto sessions = loaded_sessions();
  if (!sessions) return std::unexpected(sessions.error());
  transients->insert(transients->end(), sessions->begin(), sessions->end());
  std::size_t flushed = 0;
  for (const auto h : *transients) {
    // The command that run() is about to repeat may refer to these handles, such as a parent key,
    // so they must survive.
    if (own_.contains(h)) continue;
    if (auto done = flush(h); !done) return std::unexpected(done.error());
    ++flushed;
  }
  return flushed;
}

// Pages through properties as handles() does through handles. The last page may run past the fixed
// group, and such entries are returned too.
Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> Tpm::fixed_properties() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
  std::uint32_t next = pt::fixed;
  while (true) {
    auto body = run_once(get_capability(cap::tpm_properties, next, handles_per_call));
    if (!body) return std::unexpected(body.error());
    auto data = parse_get_capability(*body, cap::tpm_properties);
    if (!data) return std::unexpected(data.error());
    for (const auto& p : data->properties) {
      if (p.first < next)
        return std::unexpected(Error(Malformed{cc::get_capability, "a property out of order"}));
      found.push_back(p);
      next = p.first + 1;
    }
    // Only the fixed group (0x100-0x1FF) is wanted.
    if (!data->more || data->properties.empty() || next > 0x1FF) return found;
  }
}

// The TPM answers with the first handle at or after the one asked for, so a non-empty list proves
// nothing. Asked for 0x01000005 with only 0x01000009 defined, it returns the latter, and the
// comparison gives false.
Result<bool> Tpm::nv_index_exists(std::uint32_t index) {
  auto body = run_once(get_capability(cap::handles, index, 1));
  if (!body) return std::unexpected(body.error());
  auto data = parse_get_capability(*body, cap::handles);
  if (!data) return std::unexpected(data.error());
  return !data->handles.empty() && data->handles.front() == index;
}

// Any failed query fails the whole call, while a property the TPM does not report just leaves its
// field at the default.
Result<Info> Tpm::info() {
  auto properties = fixed_properties();
  if (!properties) return std::unexpected(properties.error());
  Info info;
  // Starts at zero, so a part that is not reported adds no characters below.
  std::uint32_t vendor[4] = {};
  for (const auto& [property, value] : *properties) {
    switch (property) {
      case pt::level:
        info.spec_level = value;
        break;
      case pt::revision:
        info.spec_revision = value;
        break;
      case pt::day_of_year:
        info.spec_day_of_year = value;
        break;
      case pt::year:
        info.spec_year = value;
        break;
      case pt::manufacturer:
        info.manufacturer_id = value;
        break;
      case pt::firmware_version_1:
        info.firmware_version_1 = value;
        break;
      case pt::firmware_version_2:
        info.firmware_version_2 = value;
        break;
      default:
        if (property >= pt::vendor_string_1 && property < pt::vendor_string_1 + 4)
          vendor[property - pt::vendor_string_1] = value;
    }
  }
  // Short names may be padded with spaces, which the loop below strips: 0x41424320 gives "ABC "
  // and then "ABC".
  info.manufacturer = chars_of(info.manufacturer_id);
  while (!info.manufacturer.empty() && info.manufacturer.back() == ' ') info.manufacturer.pop_back();
  // Joined by slot, not by order of arrival.
  for (const auto part : vendor) info.vendor += chars_of(part);
  // A certificate that is not there is a plain false; only a failed query is an error.
  auto rsa = nv_index_exists(handle::ek_certificate_rsa);
  if (!rsa) return std::unexpected(rsa.error());
  auto ecc = nv_index_exists(handle::ek_certificate_ecc);
  if (!ecc) return std::unexpected(ecc.error());
  info.ek_certificate_rsa = *rsa;
  info.ek_certificate_ecc = *ecc;
  return info;
}

}  // namespace tpm
