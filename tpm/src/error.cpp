/*
 * Puts a TPM error into words for the user and sorts it into a kind for the program. An Error
 * holds one of several alternatives: message() says in one line what failed, causes() adds the
 * details and remedies that line leaves out, and kind_of() reduces the error to a category. TPM
 * response codes are decoded through ResponseCode, and commands are named by command_name().
 * message() visits the alternatives, so a new one without a text does not compile; causes() and
 * kind_of() test them one after another, so there a new one falls through to the last return.
 */
#include "tpm/error.hpp"

#include <fmt/format.h>

#include <trace/trace.hpp>

#include <cerrno>

#include "tpm/wire.hpp"

namespace tpm {

// A code outside the list still gets a usable name: 0x17B gives "TPM2_CC 0x17b".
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

// NotStarted stores no code because the alternative itself stands for TPM_RC_INITIALIZE. Zero
// means that no refusal is held, not that the command succeeded; a NoResponse gives zero even when
// its last_code is set.
std::uint32_t Error::response_code() const {
  if (const auto* e = as<Refused>()) return e->code;
  if (const auto* e = as<MemoryFull>()) return e->code;
  if (as<NotStarted>()) return rc::initialize;
  return 0;
}

std::string Error::message() const {
  struct Visit {
    std::string operator()(const SystemFailure& e) const {
      // The other operations are verbs that fit the sentence below; this one is not, and its path
      // names the lock file instead of the TPM. causes() and kind_of() compare the same strings,
      // so a changed spelling must change there too.
      if (e.operation == "open lock") return "cannot open the TPM's lock file " + e.path;
      return fmt::format("cannot {} the TPM at {}", e.operation, e.path);
    }
    std::string operator()(const NotADevice& e) const {
      return fmt::format("cannot open the TPM at {}", e.path);
    }
    std::string operator()(const ConnectionsFull& e) const {
      return fmt::format("the TPM at {} takes no connection: another client holds it and its "
                         "queue is full",
                         e.path);
    }
    std::string operator()(const NotStarted& e) const {
      return fmt::format("the TPM at {} was not started", e.path);
    }
    std::string operator()(const MemoryFull& e) const {
      return fmt::format("the TPM's memory is full: it refused {}: {}",
                         command_name(e.command_code), ResponseCode::decode(e.code).text());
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
    // What exactly was malformed is left to causes().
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
  if (const auto* e = as<SystemFailure>()) {
    // The system's own description comes first, and a hint follows only where the operation and
    // errno together point to one reason.
    std::vector<std::string> causes{trace::describe(e->code)};
    const int errnum = e->code.value();
    if (e->operation == "open lock" && (errnum == EACCES || errnum == EPERM))
      causes.emplace_back("every user of this TPM must be able to open it for reading and writing");
    if (e->operation == "connect" && errnum == ECONNREFUSED)
      causes.emplace_back("nothing listens on the socket: the simulator is not running");
    return causes;
  }
  if (as<NotADevice>())
    return {"it is not a character device, so no TPM's node; nothing was written to it"};
  if (const auto* e = as<ConnectionsFull>()) {
    // ConnectionsFull carries no error code, so the text is taken from EAGAIN. The cast to seconds
    // drops fractions: 2.9 s waited reads as 2 s.
    const auto again = std::make_error_code(std::errc::resource_unavailable_try_again);
    return {fmt::format("{} on every attempt for {} s", trace::describe(again),
                        std::chrono::duration_cast<std::chrono::seconds>(e->waited).count())};
  }
  if (const auto* e = as<NotStarted>()) {
    std::vector<std::string> causes{
        fmt::format("it answered {} with {}", command_name(e->command_code),
                    ResponseCode::decode(rc::initialize).text())};
    causes.emplace_back(e->socket ? "a simulator needs TPM2_Startup: start swtpm with --flags "
                                    "startup-clear, or send it with tpm2_startup -c"
                                  : "the firmware and the kernel start a kernel's TPM; this tool "
                                    "never sends TPM2_Startup to it");
    return causes;
  }
  if (const auto* e = as<MemoryFull>()) {
    // This case returns early because the advice below, to flush what killed runs left, is only
    // for a TPM without a resource manager.
    if (e->resource_managed)
      return {"transient objects and sessions of programs still running take all its slots"};
    // Nothing flushes what a killed run held here; provision and key --generate may.
    return {"transient objects and sessions of other programs, or left by killed runs, take all "
            "its slots",
            "provision flushes what killed runs left behind, and changes nothing on a unit that "
            "holds its key"};
  }
  if (const auto* e = as<Malformed>()) return {e->what};
  // Other refusals add no cause, since message() already carries their decoded text.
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
    // Taken before the general errno mapping: a refused connect counts as a TPM that does not
    // answer, not as a missing device.
    if (e->operation == "connect" && e->code.value() == ECONNREFUSED) return Kind::NoAnswer;
    if (e->operation == "open lock") return error_kind::of_errno(e->code.value(), Kind::BusError);
    const bool opening = e->operation == "open" || e->operation == "connect";
    // Failures after opening are BusError whatever their errno.
    return opening ? error_kind::of_errno(e->code.value(), Kind::NoDevice) : Kind::BusError;
  }
  // NotStarted and MemoryFull also have response codes, so they must be sorted here, before the
  // decoding below, which only a Refused reaches.
  if (error.as<NotADevice>() || error.as<NotStarted>()) return Kind::NoDevice;
  if (error.as<ConnectionsFull>() || error.as<MemoryFull>()) return Kind::DeviceBusy;
  if (error.as<NoResponse>() || error.as<ConnectionClosed>() || error.as<Malformed>())
    return Kind::NoAnswer;
  if (error.as<LockHeld>()) return Kind::DeviceBusy;
  if (error.as<NotAllowed>()) return Kind::Internal;
  const auto code = ResponseCode::decode(error.response_code());
  if (code.value == rc::failure) return Kind::ChipFailed;
  // Authorisation failures are compared by base because the full code also carries the session's
  // number: a bad authorisation in session 1 arrives as 0x9A2, whose base is 0x0A2. Lockout
  // carries no such number and is compared whole; testing it before retry_later() keeps it a
  // Permission error.
  if (code.value == rc::lockout || code.base == rc::auth_fail || code.base == rc::bad_auth)
    return Kind::Permission;
  if (code.retry_later()) return Kind::NoAnswer;
  return Kind::ChipRefused;
}

}  // namespace tpm
