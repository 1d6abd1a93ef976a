/*
 * Splits a URI into its parts with a hand-written scanner, and reads query parameters and unsigned
 * numbers from text. Uri::parse() chooses the form from the start of the text, then passes what is
 * left from the scheme check to the authority check to the path and query parser, stopping at the
 * first error. The parts are stored as written, and host() and port() are cut out of the authority
 * on request. Escapes are decoded only when QueryParameters takes the query apart, and it keeps
 * the undecoded values as well.
 */
#include "tarnwick/device/uri.hpp"

#include <fmt/format.h>

#include <hex/hex.hpp>
#include <optional>

#include "tarnwick/json.hpp"

namespace tarnwick {

namespace {

constexpr std::size_t max_length = 65534;
constexpr std::size_t max_scheme_length = 64;

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
// A "%" passes as an ordinary character, without a look at the two that follow it; form_decode()
// copes with incomplete escapes later. Bytes outside ASCII are refused.
bool is_pchar(char c) {
  return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '%';
}
bool is_scheme_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// Length of the scheme when the text starts with "scheme://", else 0.
std::expected<std::size_t, UriErrorKind> scheme_length(std::string_view s) {
  if (s.size() <= 3) return 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') {
      // In "host:80" the colon is followed by "80", so there is no scheme and the text is left to
      // be read as an authority.
      if (s.substr(i + 1, 2) != "//") return 0;
      if (i > max_scheme_length) return std::unexpected(UriErrorKind::SchemeTooLong);
      return i;
    }
    if (!is_scheme_char(c)) return 0;
  }
  return 0;
}

// Checks the authority at the start of `s` and returns where it ends (at the first "/", "?"
// or "#", or the end of the text).
std::expected<std::size_t, UriErrorKind> authority_length(std::string_view s) {
  // Counts the colons since the last "@" or "]", so that at the end it holds those of the host and
  // port alone. "[::1]:80" ends with 1 and passes, while a bare "::1" ends with 2 and is refused.
  std::size_t colons = 0;
  bool open_bracket = false;
  bool close_bracket = false;
  bool percent = false;
  std::optional<std::size_t> at;
  std::size_t end = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '/' || c == '?' || c == '#') {
      end = i;
      break;
    }
    switch (c) {
      case ':':
        ++colons;
        break;
      case '[':
        if (open_bracket || percent) return std::unexpected(UriErrorKind::InvalidAuthority);
        open_bracket = true;
        break;
      case ']':
        if (!open_bracket || close_bracket) return std::unexpected(UriErrorKind::InvalidAuthority);
        close_bracket = true;
        colons = 0;  // the colons so far belonged to an IPv6 address
        percent = false;
        break;
      case '@':
        at = i;
        colons = 0;  // the colons so far belonged to the user part
        percent = false;
        break;
      case '%':
        percent = true;  // allowed only if an "@" follows (user part)
        break;
      default:
        if (!is_unreserved(c) && !is_sub_delim(c))
          return std::unexpected(UriErrorKind::InvalidUriChar);
    }
  }
  if (open_bracket != close_bracket) return std::unexpected(UriErrorKind::InvalidAuthority);
  if (colons > 1) return std::unexpected(UriErrorKind::InvalidAuthority);
  // Refuses a user part with no host: in "user@" the "@" is at 4 and the end is 5. Without an "@"
  // the empty optional equals no position.
  if (end > 0 && at == end - 1) return std::unexpected(UriErrorKind::InvalidAuthority);
  // Still set only when a "%" came after the last "@" or "]", that is, in a bare host or in the
  // port. "a%20b@host" passes, "host%20" does not.
  if (percent) return std::unexpected(UriErrorKind::InvalidAuthority);
  return end;
}

// Parses "[path][?query][#fragment]" into the URI.
std::expected<void, UriErrorKind> parse_path_and_query(std::string_view s, Uri& uri) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '?' || c == '#') break;
    if (!is_pchar(c) && c != '/') return std::unexpected(UriErrorKind::InvalidUriChar);
  }
  uri.path = std::string(s.substr(0, i));
  if (i < s.size() && s[i] == '?') {
    // Steps over the "?" itself. A further "?" belongs to the query, and "/p?" gives a query that
    // is present but empty.
    const std::size_t start = ++i;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '#') break;
      if (!is_pchar(c) && c != '/' && c != '?')
        return std::unexpected(UriErrorKind::InvalidUriChar);
    }
    uri.query = std::string(s.substr(start, i - start));
  }
  // Both loops stop early only at a "#" by this point, so the rest is the fragment. Its characters
  // are not checked.
  if (i < s.size()) uri.fragment = std::string(s.substr(i + 1));
  return {};
}

// The byte that a "%XX" escape at s[i] stands for; none when s[i] starts no such escape.
std::optional<char> escaped_byte(std::string_view s, std::size_t i) {
  // The second digit sits at i + 2 and must lie inside the text, so "%4" at the end is no escape.
  if (s[i] != '%' || i + 2 >= s.size()) return std::nullopt;
  const auto byte = hex::decode(s.substr(i + 1, 2));
  if (!byte) return std::nullopt;
  return static_cast<char>(byte->front());
}

// "+" is a blank, "%XX" a byte; a "%" without two hex digits stays as written.
std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (const auto escaped = escaped_byte(s, i)) {
      bytes.push_back(*escaped);
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Converted once, after all bytes are gathered, because one character may be spread over several
  // escapes, as in "%C3%A9".
  return json::lossy_utf8(bytes);
}

}  // namespace

std::string_view to_string(UriErrorKind kind) {
  switch (kind) {
    case UriErrorKind::InvalidUriChar:
      return "InvalidUriChar";
    case UriErrorKind::InvalidAuthority:
      return "InvalidAuthority";
    case UriErrorKind::InvalidFormat:
      return "InvalidFormat";
    case UriErrorKind::SchemeTooLong:
      return "SchemeTooLong";
    case UriErrorKind::TooLong:
      return "TooLong";
    case UriErrorKind::Empty:
      return "Empty";
  }
  return "InvalidFormat";
}

// Accepts three forms: a path starting with "/", a bare authority, or a scheme with an authority
// and an optional path, query and fragment. "//host/x" starts with "/" and so is all path.
std::expected<Uri, UriErrorKind> Uri::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(UriErrorKind::Empty);
  if (text.size() > max_length) return std::unexpected(UriErrorKind::TooLong);
  Uri uri;
  if (text.front() == '/') {
    if (auto r = parse_path_and_query(text, uri); !r) return std::unexpected(r.error());
    return uri;
  }
  const auto scheme = scheme_length(text);
  if (!scheme) return std::unexpected(scheme.error());
  std::string_view rest = text;
  if (*scheme > 0) {
    uri.scheme = std::string(text.substr(0, *scheme));
    rest = text.substr(*scheme + 3);
  }
  const auto end = authority_length(rest);
  if (!end) return std::unexpected(end.error());
  if (!uri.scheme) {
    // Without a scheme nothing may follow the authority: "host:80/x" ends its authority at 7 of 9
    // characters and is refused.
    if (*end != rest.size()) return std::unexpected(UriErrorKind::InvalidFormat);
    uri.authority = std::string(rest);
    return uri;
  }
  if (*end == 0) return std::unexpected(UriErrorKind::InvalidFormat);
  uri.authority = std::string(rest.substr(0, *end));
  if (auto r = parse_path_and_query(rest.substr(*end), uri); !r) return std::unexpected(r.error());
  return uri;
}

// The result is a view into the stored authority, so it must not outlive this Uri. The user part
// goes first, as it may hold colons: "u:p@h:1" gives "h". An IPv6 address keeps its brackets.
std::optional<std::string_view> Uri::host() const {
  if (!authority) return std::nullopt;
  std::string_view a = *authority;
  if (const auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  if (!a.empty() && a.front() == '[') {
    const auto close = a.find(']');
    return a.substr(0, close == std::string_view::npos ? a.size() : close + 1);
  }
  return a.substr(0, a.find(':'));
}

std::optional<std::string_view> Uri::port() const {
  if (!authority) return std::nullopt;
  std::string_view a = *authority;
  if (const auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  const auto colon = a.rfind(':');
  const auto close = a.rfind(']');
  // A colon before the "]" is part of the address, so "[::1]" has no port. "h:" gives an empty
  // port rather than none, and the text is not checked to be a number.
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close))
    return std::nullopt;
  return a.substr(colon + 1);
}

// The fragment is left out.
std::string Uri::to_string() const {
  std::string out;
  if (scheme) out += *scheme + "://";
  if (authority) out += *authority;
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::expected<std::uint64_t, ParseIntErrorKind> parse_unsigned(std::string_view text,
                                                               std::uint64_t max) {
  if (text.empty()) return std::unexpected(ParseIntErrorKind::Empty);
  // One leading "+" is allowed, but a "+" alone is an invalid digit, not an empty text.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(ParseIntErrorKind::InvalidDigit);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::unexpected(ParseIntErrorKind::InvalidDigit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never passes max or wraps. With max 255, "256" reaches
    // value 25 and digit 6, and 25 > 249 / 10 = 24 is an overflow; for "255" the limit is 25 and
    // it fits. max must be at least 9, or max - digit could wrap.
    if (value > (max - digit) / 10) return std::unexpected(ParseIntErrorKind::PosOverflow);
    value = value * 10 + digit;
  }
  return value;
}

std::string_view describe(ParseIntErrorKind kind) {
  switch (kind) {
    case ParseIntErrorKind::Empty:
      return "cannot parse integer from empty string";
    case ParseIntErrorKind::InvalidDigit:
      return "invalid digit found in string";
    case ParseIntErrorKind::PosOverflow:
      return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

std::string debug_form(ParseIntErrorKind kind) {
  switch (kind) {
    case ParseIntErrorKind::Empty:
      return "ParseIntError { kind: Empty }";
    case ParseIntErrorKind::InvalidDigit:
      return "ParseIntError { kind: InvalidDigit }";
    case ParseIntErrorKind::PosOverflow:
      return "ParseIntError { kind: PosOverflow }";
  }
  return "ParseIntError { kind: InvalidDigit }";
}

// Splits before decoding, so an escaped "&" or "=" stays inside its name or value. For a repeated
// name values_ keeps the last value, while typed_ keeps them all in order. A name without "=" gets
// an empty value.
QueryParameters QueryParameters::from_query(std::string_view query) {
  QueryParameters args;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    const std::string_view typed =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    args.typed_.emplace_back(name, std::string(typed));
    args.values_[std::move(name)] = form_decode(typed);
  }
  return args;
}

// Names are compared in decoded form, but the values come back undecoded: "k=a%20b" gives "a%20b".
std::vector<std::string> QueryParameters::as_typed(const std::string& name) const {
  std::vector<std::string> found;
  for (const auto& [given, value] : typed_)
    if (given == name) found.push_back(value);
  return found;
}

QueryParameters QueryParameters::from_uri(const Uri& url) {
  if (!url.query) return QueryParameters{};
  return from_query(*url.query);
}

// The fallback serves only for an absent name; "n=" is a usage error, and so is "n=256". A plain
// "+5" is decoded to a blank and 5 and refused, while "%2B5" gives 5.
Result<std::uint8_t> QueryParameters::get(const std::string& name, std::uint8_t fallback) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  const auto value = parse_unsigned(it->second, 0xFF);
  if (!value)
    return fail(Error::Kind::Usage,
                fmt::format("invalid uri argument for {}: {}", name, debug_form(value.error())));
  return static_cast<std::uint8_t>(*value);
}

}  // namespace tarnwick
