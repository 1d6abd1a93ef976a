// The TPM device: its URL, what its handle holds, and the documents of info, config and status.
// Making and replacing the key is in tpm_provisioning.cpp, the self-tests in tpm_tests.cpp.
#include "tarnwick/device/tpm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <hex/hex.hpp>
#include <ranges>
#include <regex>
#include <tpm/response_code.hpp>
#include <trace/trace.hpp>

#include "tarnwick/device/device.hpp"
#include "tpm_steps.hpp"

namespace tarnwick::tpm2 {

namespace {

constexpr std::string_view url_shape =
    "a TPM is tpm://tpmrmN, tpm://tpmN or tpm://localhost/<socket path>";

bool is_node_name(std::string_view host) {
  static const std::regex node("tpm(rm)?[0-9]+");
  return std::regex_match(host.begin(), host.end(), node);
}

std::string_view format_name(::tpm::ResponseCode::Format format) {
  using F = ::tpm::ResponseCode::Format;
  switch (format) {
    case F::Success:
      return "success";
    case F::Error:
      return "error";
    case F::Warning:
      return "warning";
    case F::Parameter:
      return "parameter";
    case F::Handle:
      return "handle";
    case F::Session:
      return "session";
    case F::Vendor:
      return "vendor";
    case F::Tpm12:
      return "tpm12";
    case F::NotTpm:
      return "not-tpm";
  }
  return "error";
}

}  // namespace

std::string handle_text(std::uint32_t handle) { return fmt::format("0x{:08x}", handle); }

Result<Target> Target::from_url(const Uri& url, std::string_view text) {
  const auto refuse = [&](std::string_view what) {
    return fail(Error::Kind::Usage, fmt::format("invalid device url \"{}\": {}", text, what));
  };
  const auto host = url.host();
  if (!host || host->empty()) return fail(Error::Kind::Usage, "missing tpm device path");
  if (url.port() || url.authority->find('@') != std::string::npos || url.fragment)
    return refuse(url_shape);
  Target target;
  if (*host == "localhost") {
    if (url.path.size() < 2 || url.path.front() != '/') return refuse(url_shape);
    // Escapes are not decoded: "%20" would name a file with "%20" in its name.
    if (url.path.find('%') != std::string::npos)
      return refuse("a tpm:// socket path may not contain \"%\" (escapes are not decoded)");
    target.path = url.path;
    target.socket = true;
  } else {
    if (!is_node_name(*host) || !url.path.empty()) return refuse(url_shape);
    target.path = "/dev/" + std::string(*host);
  }
  const auto parameters = QueryParameters::from_uri(url);
  for (const auto& [name, decoded] : parameters.values()) {
    if (name != "handle")
      return refuse(fmt::format("unknown parameter \"{}\" for a TPM (only handle)", name));
    // The handle says where a key is made or replaced: it is taken only as typed, once, so that
    // no escape or repetition makes it another place than the one the operator reads.
    const auto typed = parameters.as_typed(name);
    if (typed.size() > 1) {
      std::vector<std::string> quoted;
      for (const auto& value : typed) quoted.push_back("\"" + json::lossy_utf8(value) + "\"");
      return refuse(fmt::format("handle is given more than once ({}); give it once",
                                fmt::join(quoted, ", ")));
    }
    const std::string& value = typed.front();
    const bool shaped = value.size() == 10 && value.starts_with("0x") &&
                        std::all_of(value.begin() + 2, value.end(),
                                    [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (!shaped)
      return refuse(
          fmt::format("handle \"{}\" is not 0x and 8 hexadecimal digits", json::lossy_utf8(value)));
    const auto handle = static_cast<std::uint32_t>(std::stoul(value.substr(2), nullptr, 16));
    if (handle < first_owner_handle || handle > last_owner_handle)
      return refuse(fmt::format(
          "handle {} is outside the owner's persistent handles 0x81000000-0x817fffff",
          handle_text(handle)));
    target.handle = handle;
  }
  return target;
}

Error tpm_error(const ::tpm::Error& error) {
  Error converted = Error::from(error);
  const std::uint32_t value = error.response_code();
  if (value == 0) return converted;
  const auto code = ::tpm::ResponseCode::decode(value);
  return converted.with_response_code(Error::ResponseCode{
      std::string(code.name()), value, std::string(format_name(code.format)), code.number});
}

// --- What a handle holds ----------------------------------------------------------------------

namespace steps {

Found classify(const std::optional<::tpm::PublicArea>& area) {
  if (!area) return Found{KeyState::Empty, std::nullopt, {}};
  if (!area->ecc)
    return Found{KeyState::Foreign, std::nullopt,
                 fmt::format("it is not an ECC P-256 key (object type {:#06x})", area->type)};
  if (auto with_no_da = *area->ecc; !(with_no_da.attributes & ::tpm::attr::no_da)) {
    with_no_da.attributes |= ::tpm::attr::no_da;
    if (::tpm::has_unit_key_template(with_no_da))
      return Found{KeyState::Foreign, std::nullopt,
                   "its template lacks noDA, which this tool's key has (an earlier build made "
                   "keys without it): a key without noDA is never sent an authorisation, since "
                   "a wrong one would count toward the TPM's dictionary-attack lockout"};
  }
  if (!::tpm::has_unit_key_template(*area->ecc))
    return Found{KeyState::Foreign, std::nullopt,
                 fmt::format("its template is not this tool's (attributes {:#010x}, scheme "
                             "{:#06x}, curve {:#06x}, {} bytes of policy)",
                             area->ecc->attributes, area->ecc->scheme, area->ecc->curve,
                             area->ecc->auth_policy.size())};
  auto keypair = keys::tpm2::Keypair::from_point(nullptr, 0, keys::Network::Main, area->ecc->x,
                                                 area->ecc->y);
  if (!keypair)
    return Found{KeyState::Foreign, std::nullopt,
                 "its point is not compactable, so no key string names it"};
  return Found{KeyState::Provisioned, keypair->public_key(), {}};
}

namespace {

bool authorisation_refused(const ::tpm::Error& error) {
  const auto code = ::tpm::ResponseCode::decode(error.response_code());
  return error.as<::tpm::Refused>() &&
         (code.base == ::tpm::rc::bad_auth || code.base == ::tpm::rc::auth_fail);
}

// Nothing when the key at `handle` takes the empty authorisation; otherwise why it is not this
// tool's key. The template cannot show a password: another program's key of the same template
// with one would fail every use and, without noDA, count each failure toward a lockout. Only a
// noDA key gets here, so a wrong guess costs nothing; PolicySecret changes nothing in the TPM
// and costs far less than a signature, and the session is flushed whatever happens.
Result<std::optional<std::string>> refusal_of_empty_auth(Held& held, std::uint32_t handle) {
  Transients session(held);
  auto started = held.check(held.tpm->start_policy_session());
  if (!started) return fail(started.error());
  session.add(*started);
  auto proved = held.tpm->policy_secret(handle, *started);
  if (proved) return std::optional<std::string>();
  if (authorisation_refused(proved.error()))
    return fmt::format("it refuses the empty authorisation this tool's key has ({})",
                       ::tpm::ResponseCode::decode(proved.error().response_code()).text());
  auto checked = held.check(std::move(proved));
  return fail(checked.error());
}

}  // namespace

Transients::~Transients() {
  for (const std::uint32_t handle : std::views::reverse(handles_)) {
    // Through the guard: a failed command may have dropped the connection, and the objects and
    // sessions outlive it on a socket or /dev/tpm0, so they are flushed over a new one.
    auto tpm = held_.guard.tpm();
    if (!tpm) return;
    held_.tpm = *tpm;
    // A flush that fails leaves the handle to the next run's flush of what others left.
    if (auto done = held_.tpm->flush(handle); !done) held_.guard.note(done.error());
  }
}

Result<Found> read_handle(Held& held, std::uint32_t handle) {
  auto area = held.check(held.tpm->read_public(handle));
  if (!area) return fail(area.error());
  auto found = classify(*area);
  if (found.state == KeyState::Provisioned && !held.guard.proved((*area)->name)) {
    auto refusal = refusal_of_empty_auth(held, handle);
    if (!refusal) return fail(refusal.error());
    if (*refusal)
      found = Found{KeyState::Foreign, std::nullopt, std::move(**refusal)};
    else
      held.guard.remember_proved((*area)->name);
  }
  trace::line("device", "handle {}: {}{}{}", handle_text(handle), to_string(found.state),
              found.why_foreign.empty() ? "" : ": ", found.why_foreign);
  return found;
}

Error not_provisioned(std::uint32_t handle) {
  return Error(Error::Kind::NotProvisioned,
               fmt::format("the unit is not provisioned: TPM handle {} holds no key yet; run "
                           "provision",
                           handle_text(handle)));
}

Error occupied(std::uint32_t handle, const std::string& why) {
  return Error::chain(
      Error::Kind::HandleOccupied,
      fmt::format("TPM handle {} holds a key this tool did not make: {}; nothing was changed",
                  handle_text(handle), why),
      {fmt::format("its owner may remove it with `tpm2_evictcontrol -C o -c {}`, or give this "
                   "unit's key another handle with ?handle=; this tool never removes a key it "
                   "did not make",
                   handle_text(handle))});
}

Result<Held> hold(keys::tpm2::TpmHandle::Guard& guard) {
  auto tpm = guard.tpm();
  if (!tpm) return fail(tpm_error(tpm.error()));
  return Held{guard, *tpm};
}

}  // namespace steps

using namespace steps;

std::string_view to_string(KeyState state) {
  switch (state) {
    case KeyState::Empty:
      return "empty";
    case KeyState::Provisioned:
      return "provisioned";
    case KeyState::Foreign:
      return "foreign";
  }
  return "foreign";
}

// --- The device -------------------------------------------------------------------------------

Result<Device> Device::open(Target target, std::shared_ptr<::tpm::System> system) {
  auto tpm = keys::tpm2::TpmHandle::open(
      keys::tpm2::Connection{target.path, target.socket, std::move(system)});
  if (!tpm) return fail(tpm_error(tpm.error()));
  return Device(std::move(target), std::move(*tpm));
}

Result<Info> Device::get_info() const {
  keys::tpm2::TpmHandle::Guard guard(*tpm_);
  auto held = hold(guard);
  if (!held) return fail(held.error());
  auto info = held->check(held->tpm->info());
  if (!info) return fail(info.error());
  return Info{std::move(*info), target_.path};
}

Result<Config> Device::get_config() const {
  keys::tpm2::TpmHandle::Guard guard(*tpm_);
  auto held = hold(guard);
  if (!held) return fail(held.error());
  auto area = held->check(held->tpm->read_public(target_.handle));
  if (!area) return fail(area.error());
  Config config{target_.handle, std::nullopt, std::nullopt};
  if (*area) {
    config.type = (*area)->type;
    config.key = (*area)->ecc;
  }
  return config;
}

Result<Status> Device::get_status() const {
  keys::tpm2::TpmHandle::Guard guard(*tpm_);
  auto held = hold(guard);
  if (!held) return fail(held.error());
  auto found = read_handle(*held, target_.handle);
  if (!found) return fail(found.error());
  return Status{found->state, target_.path, target_.handle, std::move(found->key),
                std::move(found->why_foreign)};
}

// --- Documents --------------------------------------------------------------------------------

namespace {

std::string algorithm_name(std::uint16_t alg) {
  switch (alg) {
    case ::tpm::alg::rsa:
      return "rsa";
    case ::tpm::alg::ecc:
      return "ecc";
    case ::tpm::alg::sha256:
      return "sha256";
    case ::tpm::alg::null:
      return "null";
    case ::tpm::alg::ecdsa:
      return "ecdsa";
    case ::tpm::alg::aes:
      return "aes";
    default:
      return fmt::format("{:#06x}", alg);
  }
}

json::Record attribute_list(std::uint32_t attributes) {
  static constexpr std::pair<std::uint32_t, std::string_view> names[] = {
      {::tpm::attr::fixed_tpm, "fixedTPM"},
      {::tpm::attr::fixed_parent, "fixedParent"},
      {::tpm::attr::sensitive_data_origin, "sensitiveDataOrigin"},
      {::tpm::attr::user_with_auth, "userWithAuth"},
      {::tpm::attr::no_da, "noDA"},
      {::tpm::attr::restricted, "restricted"},
      {::tpm::attr::decrypt, "decrypt"},
      {::tpm::attr::sign, "sign"},
  };
  json::Record list = json::Record::array();
  std::uint32_t known = 0;
  for (const auto& [bit, name] : names) {
    known |= bit;
    if (attributes & bit) list.push_back(std::string(name));
  }
  // Bits without a name here are shown as a number, so that nothing set goes unseen.
  if (attributes & ~known) list.push_back(fmt::format("{:#010x}", attributes & ~known));
  return list;
}

}  // namespace

json::Record to_record(const Info& info) {
  json::Record record = json::Record::object();
  record["manufacturer"] = json::lossy_utf8(info.tpm.manufacturer);
  record["manufacturer_id"] = fmt::format("{:#010x}", info.tpm.manufacturer_id);
  record["vendor"] = json::lossy_utf8(info.tpm.vendor);
  record["firmware_version"] = fmt::format("{}.{}.{}.{}", info.tpm.firmware_version_1 >> 16,
                                           info.tpm.firmware_version_1 & 0xFFFF,
                                           info.tpm.firmware_version_2 >> 16,
                                           info.tpm.firmware_version_2 & 0xFFFF);
  record["spec_level"] = info.tpm.spec_level;
  record["spec_revision"] =
      fmt::format("{}.{:02}", info.tpm.spec_revision / 100, info.tpm.spec_revision % 100);
  record["spec_date"] = fmt::format("{}, day {}", info.tpm.spec_year, info.tpm.spec_day_of_year);
  json::Record ek = json::Record::object();
  ek["rsa"] = info.tpm.ek_certificate_rsa;
  ek["ecc"] = info.tpm.ek_certificate_ecc;
  record["ek_certificate"] = std::move(ek);
  record["path"] = json::lossy_utf8(info.path);
  return record;
}

json::Record to_record(const Config& config) {
  json::Record record = json::Record::object();
  record["handle"] = handle_text(config.handle);
  if (!config.type) {
    record["state"] = "empty";
    return record;
  }
  record["type"] = algorithm_name(*config.type);
  if (!config.key) return record;
  const auto& key = *config.key;
  record["curve"] = key.curve == ::tpm::curve_nist_p256 ? std::string("nist_p256")
                                                        : fmt::format("{:#06x}", key.curve);
  record["attributes"] = attribute_list(key.attributes);
  record["name_alg"] = algorithm_name(key.name_alg);
  record["scheme"] = algorithm_name(key.scheme);
  record["auth_policy"] = hex::encode(key.auth_policy);
  record["template"] = ::tpm::has_unit_key_template(key) ? "unit-key" : "other";
  return record;
}

json::Record to_record(const Status& status) {
  json::Record record = json::Record::object();
  record["state"] = std::string(to_string(status.state));
  record["path"] = json::lossy_utf8(status.path);
  record["handle"] = handle_text(status.handle);
  if (status.key) {
    record["key"] = status.key->to_string();
    record["name"] = key_name(*status.key);
  } else {
    record["key"] = nullptr;
    record["name"] = nullptr;
  }
  if (status.state == KeyState::Foreign) record["why"] = status.why_foreign;
  return record;
}

std::vector<std::string> tpm_nodes(const std::string& root) {
  static const std::regex resource_managed("tpmrm([0-9]+)");
  static const std::regex raw("tpm([0-9]+)");
  // Number order without converting: a name with more digits than an int holds is still a name.
  using Numbered = std::pair<std::size_t, std::string>;  // (digits, name)
  std::vector<Numbered> managed;
  std::vector<Numbered> plain;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(
           (root == "/" ? std::string() : root) + "/dev", ec)) {
    const std::string name = entry.path().filename().string();
    std::smatch m;
    if (std::regex_match(name, m, resource_managed))
      managed.emplace_back(m[1].length(), name);
    else if (std::regex_match(name, m, raw))
      plain.emplace_back(m[1].length(), name);
  }
  std::sort(managed.begin(), managed.end());
  std::sort(plain.begin(), plain.end());
  std::vector<std::string> urls;
  for (const auto* list : {&managed, &plain})
    for (const auto& [digits, name] : *list) urls.push_back("tpm://" + name);
  return urls;
}

Result<Detected> probe(const std::string& root, const std::string& url,
                       std::shared_ptr<::tpm::System> system) {
  const std::string name = url.substr(url.find("://") + 3);
  const std::string node = (root == "/" ? std::string() : root) + "/dev/" + name;
  auto device = Device::open(Target{node, false, default_handle}, std::move(system));
  if (!device) return fail(device.error());
  auto info = device->get_info();
  if (!info) return fail(info.error());
  auto status = device->get_status();
  if (!status) return fail(status.error());
  return Detected{url, info->tpm.manufacturer, status->state};
}

}  // namespace tarnwick::tpm2
