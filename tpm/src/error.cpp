#include "tpm/error.hpp"

#include <fmt/format.h>

#include <trace/trace.hpp>

#include "tpm/wire.hpp"

namespace tpm {

std::string command_name(std::uint32_t command_code) {
  switch (command_code) {
    case cc::evict_control:
      return "TPM2_EvictControl";
    case cc::create_primary:
      return "TPM2_CreatePrimary";
    case cc::startup:
      return "TPM2_Startup";
    case cc::create:
      return "TPM2_Create";
    case cc::ecdh_zgen:
      return "TPM2_ECDH_ZGen";
    case cc::load:
      return "TPM2_Load";
    case cc::sign:
      return "TPM2_Sign";
    case cc::flush_context:
      return "TPM2_FlushContext";
    case cc::read_public:
      return "TPM2_ReadPublic";
    case cc::get_capability:
      return "TPM2_GetCapability";
    case cc::start_auth_session:
      return "TPM2_StartAuthSession";
    case cc::policy_secret:
      return "TPM2_PolicySecret";
    default:
      return fmt::format("TPM2_CC {:#x}", command_code);
  }
}

std::uint32_t Error::response_code() const {
  const auto* refused = as<Refused>();
  return refused ? refused->code : 0;
}

std::string Error::message() const {
  struct Visit {
    std::string operator()(const SystemFailure& e) const {
      return fmt::format("cannot {} the TPM at {}", e.operation, e.path);
    }
    std::string operator()(const NoResponse& e) const {
      return fmt::format("the TPM at {} did not answer {} in time", e.path,
                         command_name(e.command_code));
    }
    std::string operator()(const ConnectionClosed& e) const {
      return fmt::format("the TPM at {} closed the connection", e.path);
    }
    std::string operator()(const LockHeld& e) const {
      return fmt::format("another process is using the TPM ({} is locked)", e.path);
    }
    std::string operator()(const Malformed& e) const {
      return fmt::format("the TPM's response to {} is malformed", command_name(e.command_code));
    }
    std::string operator()(const Refused& e) const {
      return fmt::format("the TPM refused {}: {}", command_name(e.command_code),
                         ResponseCode::decode(e.code).text());
    }
    std::string operator()(const NotAllowed& e) const { return e.what; }
  };
  return std::visit(Visit{}, value_);
}

std::vector<std::string> Error::causes() const {
  if (const auto* e = as<SystemFailure>()) return {trace::describe(e->code)};
  if (const auto* e = as<Malformed>()) return {e->what};
  if (const auto* e = as<Refused>(); e && e->code == rc::lockout)
    return {
        "the TPM refuses keys without noDA after too many wrong authorisations; it lets them "
        "again once its lockout recovery time has passed (`tpm2_getcap properties-variable`), "
        "or at once when the holder of its lockout authorisation runs `tpm2_dictionarylockout "
        "-c`"};
  if (const auto* e = as<NoResponse>(); e && e->last_code != 0)
    return {fmt::format("its last answer: {}", ResponseCode::decode(e->last_code).text())};
  return {};
}

error_kind::Kind kind_of(const Error& error) {
  using error_kind::Kind;
  if (const auto* e = error.as<SystemFailure>()) {
    const bool opening = e->operation == "open" || e->operation == "connect";
    return opening ? error_kind::of_errno(e->code.value(), Kind::NoDevice) : Kind::BusError;
  }
  if (error.as<NoResponse>() || error.as<ConnectionClosed>() || error.as<Malformed>())
    return Kind::NoAnswer;
  if (error.as<LockHeld>()) return Kind::DeviceBusy;
  if (error.as<NotAllowed>()) return Kind::Internal;
  const auto code = ResponseCode::decode(error.response_code());
  if (code.value == rc::failure) return Kind::ChipFailed;
  if (code.value == rc::lockout || code.base == rc::auth_fail || code.base == rc::bad_auth)
    return Kind::Permission;
  if (code.retry_later()) return Kind::NoAnswer;
  return Kind::ChipRefused;
}

}  // namespace tpm
