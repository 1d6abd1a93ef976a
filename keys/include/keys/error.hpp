#pragma once

#include <cstdint>
#include <error_kind/error_kind.hpp>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace keys {

// The printable chain of an error raised outside the key layer (for example the secure-element
// driver's error): its own text and the texts of its causes, outermost first.
// A cause captured from another layer's error keeps that error's kind; a cause written here as
// text alone has none.
struct Cause {
  std::string message;
  std::vector<std::string> causes;
  std::optional<error_kind::Kind> kind = std::nullopt;

  // Captures any error type that offers message() and causes() and has a kind_of.
  template <class E>
  static Cause of(const E& error) {
    return Cause{error.message(), error.causes(), kind_of(error)};
  }

  bool operator==(const Cause&) const = default;
};

// The cause carried by Error::Decode.
class DecodeError {
 public:
  enum class Kind {
    B58,          // "b58 decode error", caused by the Base58 decoder's error
    Type,         // "unrecognized type value <byte in decimal>"
    TypeString,   // "unrecognized type string <text>"
    NotCompact,   // "not a compact key"
    MissingType,  // "missing type byte"
  };

  static DecodeError b58(Cause decoder_error);
  // The whole tag byte is carried, not only the offending nibble.
  static DecodeError type(std::uint8_t tag_byte);
  static DecodeError type_string(std::string text);
  static DecodeError not_compact();
  static DecodeError missing_type();

  Kind kind() const { return kind_; }
  // The byte of a Type error (0 for the other kinds).
  std::uint8_t type_value() const { return type_value_; }

  std::string message() const;
  // Only B58 has a cause.
  std::vector<std::string> causes() const;

  bool operator==(const DecodeError&) const = default;

 private:
  explicit DecodeError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint8_t type_value_ = 0;
  std::string text_;
  std::optional<Cause> cause_;
};

// The cause carried by Error::Signature. Without a reason its text is "signature error"; with one it
// is "signature error: <reason>", and the reason is its own cause, the next link of the chain.
class SignatureError {
 public:
  SignatureError() = default;
  explicit SignatureError(Cause reason) : reason_(std::move(reason)) {}
  // A reason with a kind when it is not about a signature (key bytes of the wrong length).
  static SignatureError with_reason(std::string reason_text,
                                    std::optional<error_kind::Kind> kind = std::nullopt);

  const std::optional<Cause>& reason() const { return reason_; }

  std::string message() const;
  std::vector<std::string> causes() const;

  bool operator==(const SignatureError&) const = default;

 private:
  std::optional<Cause> reason_;
};

// Ed25519 reasons carried by SignatureError.
inline constexpr const char* reason_keypair_length = "Keypair must be 64 bytes in length";
inline constexpr const char* reason_public_key_length = "PublicKey must be 32 bytes in length";
inline constexpr const char* reason_not_a_point = "Cannot decompress Edwards point";
inline constexpr const char* reason_verification = "Verification equation was not satisfied";

// The key layer's error. Fixed display text per kind:
//   Decode          "decode error"          cause: the DecodeError chain
//   EccCompact      "elliptic_curve error"  no cause
//   Signature       "signature error"       cause: the SignatureError chain
//   InvalidCurve    "invalid curve error"   no cause
//   InvalidNetwork  "invalid network"       no cause
//   Io              "io error"              the I/O error is kept but not shown as a cause
//   Ecc608          "ecc608 error"          cause: the driver's error chain
//   Tpm             the TPM driver's own text and causes, nothing added
class Error {
 public:
  enum class Kind { Decode, EccCompact, Signature, InvalidCurve, InvalidNetwork, Io, Ecc608, Tpm };

  Error(DecodeError error);     // NOLINT(google-explicit-constructor): Decode
  Error(SignatureError error);  // NOLINT(google-explicit-constructor): Signature

  static Error decode(DecodeError error) { return Error(std::move(error)); }
  static Error ecc_compact();
  static Error signature(SignatureError error = {}) { return Error(std::move(error)); }
  static Error invalid_curve();
  static Error invalid_network();
  static Error io(std::error_code code);
  static Error ecc608(Cause driver_error);
  // The driver's error (or any error with message() and causes()) as Ecc608.
  template <class E>
  static Error ecc608_from(const E& driver_error) {
    return ecc608(Cause::of(driver_error));
  }
  // A failure of the TPM that holds the key: its driver's error, shown as it is.
  static Error tpm(Cause driver_error);

  Kind kind() const;
  // The inner value of the matching kind, or nullptr.
  const DecodeError* decode_error() const;
  const SignatureError* signature_error() const;
  const Cause* ecc608_cause() const;
  const Cause* tpm_cause() const;
  std::error_code io_error() const;

  std::string message() const;
  std::vector<std::string> causes() const;

  bool operator==(const Error&) const = default;

 private:
  struct EccCompactTag {
    bool operator==(const EccCompactTag&) const = default;
  };
  struct InvalidCurveTag {
    bool operator==(const InvalidCurveTag&) const = default;
  };
  struct InvalidNetworkTag {
    bool operator==(const InvalidNetworkTag&) const = default;
  };
  struct Ecc608Cause {
    Cause cause;
    bool operator==(const Ecc608Cause&) const = default;
  };
  struct TpmCause {
    Cause cause;
    bool operator==(const TpmCause&) const = default;
  };
  using Repr = std::variant<DecodeError, EccCompactTag, SignatureError, InvalidCurveTag,
                            InvalidNetworkTag, std::error_code, Ecc608Cause, TpmCause>;
  explicit Error(Repr repr) : repr_(std::move(repr)) {}

  Repr repr_;
};

// What a station should do about the error. Key bytes and key strings that do not decode are
// BadKeyFile (a key string given on the command line is refused as Usage by the front end, which
// knows where it came from); a signature that does not verify is BadSignature; an error of the
// chip or the TPM, also one met while signing, keeps the driver's kind.
error_kind::Kind kind_of(const Error& error);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace keys
