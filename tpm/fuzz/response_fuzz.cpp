// The response parsers on anything a TPM, a broken simulator or a hostile socket could send. The
// first byte picks the command the bytes answer; the rest is the response. Whatever arrives, the
// parsers read nothing past it (ASan), and what they accept is exactly what the bytes say.

#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "tpm/commands.hpp"
#include "tpm/response_code.hpp"

namespace {

// The two GetCapability commands, told apart by what they ask.
struct Asked {
  tpm::Command command;
  std::uint32_t capability = 0;
};

const Asked& command_for(std::uint8_t selector) {
  static const std::vector<Asked> commands = {
      {tpm::get_capability(tpm::cap::handles, 0x81000000, 64), tpm::cap::handles},
      {tpm::get_capability(tpm::cap::tpm_properties, 0x100, 64), tpm::cap::tpm_properties},
      {tpm::read_public(0x81030000)},
      {tpm::create_primary(tpm::handle::owner, tpm::storage_primary_template())},
      {tpm::create(0x80000000, tpm::unit_key_template())},
      {tpm::load(0x80000000, std::vector<std::uint8_t>{1}, std::vector<std::uint8_t>{2})},
      {tpm::evict_control(0x80000001, 0x81030000)},
      {tpm::flush_context(0x80000000)},
      {tpm::sign(0x81030000, std::vector<std::uint8_t>(32))},
      {tpm::ecdh_zgen(0x81030000, std::vector<std::uint8_t>(32), std::vector<std::uint8_t>(32))},
      {tpm::start_policy_session()},
      {tpm::policy_secret(0x81030000, 0x03000000)},
  };
  return commands[selector % commands.size()];
}

// A format-one code is its base and its number put back together.
void check_code(std::uint32_t value) {
  using Format = tpm::ResponseCode::Format;
  const auto code = tpm::ResponseCode::decode(value);
  (void)code.text();
  switch (code.format) {
    case Format::Parameter:
      FUZZ_CHECK((code.base | 0x040u | std::uint32_t{code.number} << 8) == value);
      break;
    case Format::Handle:
      FUZZ_CHECK((code.base | std::uint32_t{code.number} << 8) == value);
      break;
    case Format::Session:
      FUZZ_CHECK((code.base | std::uint32_t(code.number | 8) << 8) == value);
      break;
    default:
      FUZZ_CHECK(code.base == value);
  }
}

void check_body(const Asked& asked, const tpm::Body& body, std::size_t body_size) {
  const tpm::Command& command = asked.command;
  FUZZ_CHECK(body.parameters.size() + 4 * body.handles.size() <= body_size);
  switch (command.code) {
    case tpm::cc::get_capability: {
      const std::uint32_t capability = asked.capability;
      if (auto data = tpm::parse_get_capability(body, capability)) {
        // moreData, the capability, the count, then exactly the listed entries.
        const std::size_t entry = capability == tpm::cap::handles ? 4 : 8;
        FUZZ_CHECK(body.parameters.size() ==
                   9 + entry * (data->handles.size() + data->properties.size()));
      }
      break;
    }
    case tpm::cc::read_public:
      if (auto area = tpm::parse_read_public(body); area && area->ecc)
        FUZZ_CHECK(tpm::marshal(*area->ecc) == area->bytes);
      break;
    case tpm::cc::create_primary:
      if (auto primary = tpm::parse_create_primary(body))
        FUZZ_CHECK(primary->handle == body.handles.at(0));
      break;
    case tpm::cc::create:
      if (auto created = tpm::parse_create(body))
        FUZZ_CHECK(tpm::marshal(created->key) == created->public_bytes);
      break;
    case tpm::cc::load:
      if (auto handle = tpm::parse_load(body)) FUZZ_CHECK(*handle == body.handles.at(0));
      break;
    case tpm::cc::sign:
      if (auto signature = tpm::parse_sign(body))
        FUZZ_CHECK(8 + signature->r.size() + signature->s.size() == body.parameters.size());
      break;
    case tpm::cc::ecdh_zgen:
      if (auto point = tpm::parse_ecdh_zgen(body))
        FUZZ_CHECK(6 + point->x.size() + point->y.size() == body.parameters.size());
      break;
    case tpm::cc::start_auth_session:
      // Exactly the handle and the nonce; only a policy session's handle.
      if (auto session = tpm::parse_start_auth_session(body)) {
        FUZZ_CHECK(*session == body.handles.at(0) && *session >> 24 == 0x03);
        FUZZ_CHECK(body.parameters.size() >= 2);
      }
      break;
    case tpm::cc::policy_secret:
      // An empty timeout and a ticket: at least its sizes, tag and hierarchy.
      if (tpm::parse_policy_secret(body)) FUZZ_CHECK(body.parameters.size() >= 10);
      break;
    default:
      if (tpm::parse_empty(command, body)) FUZZ_CHECK(body.parameters.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Asked& asked = command_for(data[0]);
  const tpm::Command& command = asked.command;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  auto response = tpm::parse_response(command, bytes);
  if (!response) {
    FUZZ_CHECK(response.error().as<tpm::Malformed>() != nullptr);
    return 0;
  }
  // Accepted: the header's size is every byte that arrived.
  FUZZ_CHECK(bytes.size() >= tpm::header_size);
  FUZZ_CHECK(response->body.size() == bytes.size() - tpm::header_size);
  check_code(response->code);
  if (response->code != tpm::rc::success) {
    FUZZ_CHECK(bytes.size() == tpm::header_size);
    return 0;
  }
  if (auto body = tpm::parse_body(command, *response))
    check_body(asked, *body, response->body.size());
  return 0;
}
