/*
 * Builds the library's errors and turns them into text and a coarse kind. An Error holds one
 * alternative of a variant, and the index of that alternative is the Kind on which message() and
 * kind_of() switch. message() gives one short line for the outer error, and causes() lists what
 * lies beneath it, outermost first, so the two together tell the whole story. A cause that carries
 * its own kind can override the default that kind_of() would give.
 */
#include "keys/error.hpp"

#include <fmt/format.h>

namespace keys {

namespace {

// Flattens a cause to its own message followed by those beneath it: message "a" with causes "b"
// and "c" gives a, b, c.
std::vector<std::string> chain_of(const Cause& cause) {
  std::vector<std::string> out;
  out.reserve(cause.causes.size() + 1);
  out.push_back(cause.message);
  out.insert(out.end(), cause.causes.begin(), cause.causes.end());
  return out;
}

// Cause::of turns the inner error into a Cause, so that its own message heads the list and is not
// lost behind the outer error's fixed text.
template <class E>
std::vector<std::string> chain_of_error(const E& error) {
  return chain_of(Cause::of(error));
}

}  // namespace

DecodeError DecodeError::b58(Cause decoder_error) {
  DecodeError e(Kind::B58);
  e.cause_ = std::move(decoder_error);
  return e;
}

DecodeError DecodeError::type(std::uint8_t tag_byte) {
  DecodeError e(Kind::Type);
  e.type_value_ = tag_byte;
  return e;
}

DecodeError DecodeError::type_string(std::string text) {
  DecodeError e(Kind::TypeString);
  e.text_ = std::move(text);
  return e;
}

DecodeError DecodeError::not_compact() { return DecodeError(Kind::NotCompact); }
DecodeError DecodeError::missing_type() { return DecodeError(Kind::MissingType); }

std::string DecodeError::message() const {
  switch (kind_) {
    case Kind::B58:
      return "b58 decode error";
    case Kind::Type:
      return fmt::format("unrecognized type value {}", type_value_);
    case Kind::TypeString:
      return "unrecognized type string " + text_;
    case Kind::NotCompact:
      return "not a compact key";
    case Kind::MissingType:
      return "missing type byte";
  }
  return {};
}

std::vector<std::string> DecodeError::causes() const {
  if (cause_) return chain_of(*cause_);
  return {};
}

SignatureError SignatureError::with_reason(std::string reason_text,
                                           std::optional<error_kind::Kind> kind) {
  // The reason gets no causes of its own; a kind left empty makes kind_of fall back to
  // BadSignature.
  return SignatureError(Cause{std::move(reason_text), {}, kind});
}

std::string SignatureError::message() const {
  if (reason_) return "signature error: " + reason_->message;
  return "signature error";
}

std::vector<std::string> SignatureError::causes() const {
  if (reason_) return chain_of(*reason_);
  return {};
}

Error::Error(DecodeError error) : repr_(std::move(error)) {}
Error::Error(SignatureError error) : repr_(std::move(error)) {}

Error Error::ecc_compact() { return Error(Repr(EccCompactTag{})); }
Error Error::invalid_curve() { return Error(Repr(InvalidCurveTag{})); }
Error Error::invalid_network() { return Error(Repr(InvalidNetworkTag{})); }
Error Error::io(std::error_code code) { return Error(Repr(code)); }
Error Error::ecc608(Cause driver_error) { return Error(Repr(Ecc608Cause{std::move(driver_error)})); }
Error Error::tpm(Cause driver_error) { return Error(Repr(TpmCause{std::move(driver_error)})); }

// The variant's alternatives are declared in the order of Kind.
Error::Kind Error::kind() const { return static_cast<Kind>(repr_.index()); }

const DecodeError* Error::decode_error() const { return std::get_if<DecodeError>(&repr_); }
const SignatureError* Error::signature_error() const {
  return std::get_if<SignatureError>(&repr_);
}
const Cause* Error::ecc608_cause() const {
  const auto* inner = std::get_if<Ecc608Cause>(&repr_);
  return inner ? &inner->cause : nullptr;
}
const Cause* Error::tpm_cause() const {
  const auto* inner = std::get_if<TpmCause>(&repr_);
  return inner ? &inner->cause : nullptr;
}
// An error of another kind gives a default error_code, whose value is zero and which tests as
// false.
std::error_code Error::io_error() const {
  const auto* code = std::get_if<std::error_code>(&repr_);
  return code ? *code : std::error_code{};
}

std::string Error::message() const {
  switch (kind()) {
    case Kind::Decode:
      return "decode error";
    case Kind::EccCompact:
      return "elliptic_curve error";
    case Kind::Signature:
      return "signature error";
    case Kind::InvalidCurve:
      return "invalid curve error";
    case Kind::InvalidNetwork:
      return "invalid network";
    case Kind::Io:
      return "io error";
    case Kind::Ecc608:
      return "ecc608 error";
    case Kind::Tpm:
      // The pointer is not null here, because kind() is the index of the very alternative that
      // tpm_cause() looks for.
      return tpm_cause()->message;
  }
  return {};
}

std::vector<std::string> Error::causes() const {
  if (const auto* e = decode_error()) return chain_of_error(*e);
  if (const auto* e = signature_error()) return chain_of_error(*e);
  if (const auto* c = ecc608_cause()) return chain_of(*c);
  // message() already shows the TPM cause's own message, so only what lies beneath it is listed;
  // chain_of would repeat it.
  if (const auto* c = tpm_cause()) return c->causes;
  return {};
}

error_kind::Kind kind_of(const Error& error) {
  using error_kind::Kind;
  switch (error.kind()) {
    case Error::Kind::Decode:
    case Error::Kind::EccCompact:
    case Error::Kind::InvalidCurve:
    case Error::Kind::InvalidNetwork:
      return Kind::BadKeyFile;
    case Error::Kind::Signature: {
      const auto& reason = error.signature_error()->reason();
      // Ed25519 key bytes of the wrong length are reported as a signature error with kind
      // BadKeyFile, and that kind wins here. No reason, or a reason without a kind, means
      // BadSignature.
      return reason && reason->kind ? *reason->kind : Kind::BadSignature;
    }
    case Error::Kind::Io:
      return Kind::Internal;
    case Error::Kind::Ecc608:
      // The driver's cause may name its own kind; without one the failure counts as Internal.
      return error.ecc608_cause()->kind.value_or(Kind::Internal);
    case Error::Kind::Tpm:
      return error.tpm_cause()->kind.value_or(Kind::Internal);
  }
  return Kind::Internal;
}

}  // namespace keys
