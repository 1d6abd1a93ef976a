#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick {

// Why a text is not a device URI. The names are shown to users in "InvalidUri(<kind>)".
enum class UriErrorKind {
  InvalidUriChar,
  InvalidAuthority,
  InvalidFormat,
  SchemeTooLong,
  TooLong,
  Empty
};

std::string_view to_string(UriErrorKind kind);

// A URI in the generic syntax, as far as device names need it. Accepted forms:
//   "/path[?query][#fragment]"                       path only
//   "scheme://authority[/path][?query][#fragment]"   scheme (longer texts than 3 bytes only)
//   "authority"                                      authority alone (no "/", "?", "#")
// Percent escapes in the path are kept as written.
struct Uri {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;                     // empty when the text has none
  std::optional<std::string> query;     // the text after "?", without the fragment
  std::optional<std::string> fragment;  // the text after "#"; a key file refuses one

  static std::expected<Uri, UriErrorKind> parse(std::string_view text);

  // The host of the authority: after any "user@", before the port; a bracketed host keeps its
  // brackets. Absent without an authority.
  std::optional<std::string_view> host() const;
  // The port as written: the text after the host's ":" (possibly empty); absent when the host
  // has none (a ":" in the user part or inside a bracketed host is not a port).
  std::optional<std::string_view> port() const;

  // The URI written back: scheme "://" authority path ["?" query] (the fragment left out).
  std::string to_string() const;
};

// The decoded query parameters of a device URL (application/x-www-form-urlencoded); a later
// duplicate name replaces an earlier one.
class QueryParameters {
 public:
  // Empty without a query. Decoding cannot fail: bad escapes stay as written and byte sequences
  // that are not UTF-8 become U+FFFD.
  static QueryParameters from_uri(const Uri& url);
  static QueryParameters from_query(std::string_view query);

  // The parameter as a decimal u8 (one optional "+"), `fallback` when absent. Error:
  // "invalid uri argument for <name>: ParseIntError { kind: <Empty|InvalidDigit|PosOverflow> }".
  Result<std::uint8_t> get(const std::string& name, std::uint8_t fallback) const;

  const std::map<std::string, std::string>& values() const { return values_; }
  // Every value given for `name` (the name decoded), in order and as typed: escapes and "+"
  // not decoded.
  std::vector<std::string> as_typed(const std::string& name) const;

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::pair<std::string, std::string>> typed_;  // (decoded name, value as typed)
};

// How reading a decimal unsigned number failed.
enum class ParseIntErrorKind { Empty, InvalidDigit, PosOverflow };

// Reads a decimal unsigned number no greater than `max`: one optional leading "+", then digits
// only. Digits are read left to right and the first fault decides the kind.
std::expected<std::uint64_t, ParseIntErrorKind> parse_unsigned(std::string_view text,
                                                               std::uint64_t max);

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view describe(ParseIntErrorKind kind);
// "ParseIntError { kind: Empty }" and so on.
std::string debug_form(ParseIntErrorKind kind);

}  // namespace tarnwick
