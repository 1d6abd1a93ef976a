#pragma once

#include <botan/asn1_obj.h>

#include <cstdint>
#include <error_kind/error_kind.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// The subject of a certification request: an X.500 distinguished name written as text, one
// "attribute=value" per part, parts separated by commas, most specific first (RFC 4514 order):
//
//   CN=gw-0042,O=Example Ltd,C=DE
//
// Attributes (names compared without regard to case): CN commonName, O organizationName,
// OU organizationalUnitName, C countryName, L localityName, ST stateOrProvinceName, serialNumber.
// A backslash takes the next character as it is, which must be a comma ("\," is a comma inside a
// value), a plus sign ("\+"), a backslash ("\\") or a blank ("\ ", kept where blanks around
// names and values are dropped); a backslash before anything else is refused, and so is an
// unescaped "+" (elsewhere it joins attributes into one part), and any character that does not
// show as itself, escaped or not: a control character (C0, DEL, C1), a format character
// (Unicode category Cf: U+202E right-to-left override, U+200B zero-width space, U+FEFF byte-order
// mark, ...) or a line or paragraph separator (U+2028, U+2029). Values are UTF-8 and at most as
// long as RFC 5280 lets the attribute be; C is two letters, serialNumber printable characters
// (both PrintableString), the others UTF8String.
namespace keys {

// Why a subject text was refused: one line that names the part it could not read.
struct SubjectError {
  std::string text;

  std::string message() const { return text; }
  std::vector<std::string> causes() const { return {}; }
  bool operator==(const SubjectError&) const = default;
};

// A subject comes from the command line: a refused one is the operator's to correct.
inline error_kind::Kind kind_of(const SubjectError& /*error*/) {
  return error_kind::Kind::Usage;
}

class Subject {
 public:
  struct Attribute {
    std::string name;  // as this module spells it: "CN", "serialNumber", ...
    Botan::OID oid;
    std::string value;
    bool operator==(const Attribute&) const = default;
  };

  // Errors (<part> is the part as written, <n> its position from 1):
  //   subject is empty
  //   subject part <n> is empty
  //   subject part "<part>" is not attribute=value
  //   subject "<text>" holds the control character <c>
  //   subject "<text>" holds the format character <c>
  //   subject "<text>" holds the line separator <c>      (also "paragraph separator"; <text>
  //     and <c> with every such character shown as \n, \r, \t, \xNN, \uNNNN or \UNNNNNNNN)
  //   subject part "<part>" ends in a backslash that escapes nothing
  //   subject part "<part>": "\<c>" is not an escape (only \, \+ \\ and \ before a blank are)
  //   subject part "<part>": an unescaped "+" would join attributes into one part, which csr does
  //     not do (write \+ for a plus sign in a value)
  //   subject part "<part>": unknown attribute "<name>" (known: CN, O, OU, C, L, ST, serialNumber)
  //   subject part "<part>" has an empty value
  //   subject part "<part>": the value is not UTF-8
  //   subject part "<part>": <name> is longer than <max> characters
  //   subject part "<part>": C must be two letters
  //   subject part "<part>": serialNumber must be printable characters (letters, digits,
  //     blank and '()+,-./:=?)
  static std::expected<Subject, SubjectError> parse(std::string_view text);

  // In the order written (most specific first).
  const std::vector<Attribute>& attributes() const { return attributes_; }

  // The DER Name: a SEQUENCE of single-attribute RDNs, least specific first (the reverse of the
  // text).
  std::vector<std::uint8_t> to_der() const;

 private:
  std::vector<Attribute> attributes_;
};

}  // namespace keys
