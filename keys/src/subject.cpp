#include "keys/subject.hpp"

#include <botan/der_enc.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ranges>

namespace keys {

namespace {

struct AttributeType {
  std::string_view name;
  Botan::OID oid;
  std::size_t max_length;  // characters, RFC 5280 appendix A upper bounds
  bool printable;          // PrintableString instead of UTF8String
};

const std::array<AttributeType, 7>& attribute_types() {
  static const std::array<AttributeType, 7> types{{
      {"CN", Botan::OID{2, 5, 4, 3}, 64, false},
      {"O", Botan::OID{2, 5, 4, 10}, 64, false},
      {"OU", Botan::OID{2, 5, 4, 11}, 64, false},
      {"C", Botan::OID{2, 5, 4, 6}, 2, true},
      {"L", Botan::OID{2, 5, 4, 7}, 128, false},
      {"ST", Botan::OID{2, 5, 4, 8}, 128, false},
      {"serialNumber", Botan::OID{2, 5, 4, 5}, 64, true},
  }};
  return types;
}

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

const AttributeType* find_type(std::string_view name) {
  for (const auto& type : attribute_types()) {
    if (same_name(type.name, name)) return &type;
  }
  return nullptr;
}

// The code point of the well-formed UTF-8 sequence at the start of `rest` (no overlong forms,
// no surrogates, at most U+10FFFF) and its length; a length of 0 for anything else.
std::pair<char32_t, std::size_t> decode(std::string_view rest) {
  const auto b = static_cast<unsigned char>(rest[0]);
  if (b < 0x80) return {b, 1};
  std::size_t extra = 0;
  char32_t min = 0;
  char32_t cp = 0;
  if ((b & 0xE0) == 0xC0) {
    extra = 1, min = 0x80, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2, min = 0x800, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3, min = 0x10000, cp = b & 0x07;
  } else {
    return {0, 0};
  }
  if (rest.size() <= extra) return {0, 0};
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(rest[k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, extra + 1};
}

// Number of characters of well-formed UTF-8; nullopt otherwise.
std::optional<std::size_t> utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto length = decode(text.substr(i)).second;
    if (length == 0) return std::nullopt;
    i += length;
  }
  return count;
}

bool is_printable_string_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
}

// One part of the text: as written (for messages) and as read, with which characters were
// escaped (an escaped blank or "=" is part of the value, not layout).
struct Part {
  std::string_view written;
  std::string chars;
  std::vector<bool> escaped;
  bool dangling_backslash = false;
  std::string bad_escape;  // the first backslash and character that are no escape
  bool plus = false;       // an unescaped "+"
};

// What a backslash may stand before: the characters the syntax gives a meaning to, and a blank,
// which would be dropped at either end of a value. Anything else after a backslash is a slip
// for some other syntax ("\41" as a hex escape, "\n" as a line break) and would name another
// subject than meant.
constexpr std::string_view escapable = ",+\\ ";

std::vector<Part> split(std::string_view text) {
  std::vector<Part> parts(1);
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    Part& part = parts.back();
    if (text[i] == '\\') {
      if (i + 1 == text.size()) {
        part.dangling_backslash = true;
        break;
      }
      const char next = text[++i];
      if (escapable.find(next) == std::string_view::npos && part.bad_escape.empty()) {
        // The whole character, however many bytes of UTF-8 it takes.
        std::size_t end = i + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        part.bad_escape = "\\" + std::string(text.substr(i, end - i));
      }
      part.chars.push_back(next);
      part.escaped.push_back(true);
    } else if (text[i] == ',') {
      part.written = text.substr(start, i - start);
      start = i + 1;
      parts.emplace_back();
    } else {
      if (text[i] == '+') part.plus = true;
      part.chars.push_back(text[i]);
      part.escaped.push_back(false);
    }
  }
  parts.back().written = text.substr(start);
  return parts;
}

// The format characters (Unicode category Cf, as of Unicode 15.1): they change how a text reads
// without showing themselves (soft hyphen, zero-width space and joiners, the direction marks,
// embeddings, overrides and isolates, word joiner, byte-order mark, tag characters, ...). The set
// is small and grows rarely; a new one is accepted until it is added here.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr std::array<Range, 21> format_characters{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

// A character that no subject may hold, read at the start of a text.
struct Hidden {
  std::size_t length = 0;  // its bytes; 0 when the text starts with none
  char32_t code_point = 0;
  std::string_view what;  // "control character", "format character", ...
};

Hidden hidden_at(std::string_view rest) {
  const auto [cp, length] = decode(rest);
  if (length == 0) return {};
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return {length, cp, "control character"};
  if (cp == 0x2028) return {length, cp, "line separator"};
  if (cp == 0x2029) return {length, cp, "paragraph separator"};
  for (const auto& range : format_characters) {
    if (cp >= range.first && cp <= range.last) return {length, cp, "format character"};
  }
  return {};
}

// The text with every character a subject may not hold shown as an escape (\n, \t, \x7f,
// \u0085, \u202e, \U000e0001), so that a message shows what was typed rather than breaking a
// line, turning the text around or hiding a character.
std::string visible(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const Hidden hidden = hidden_at(text.substr(i));
    if (hidden.length == 0) {
      out.push_back(text[i++]);
      continue;
    }
    switch (hidden.code_point) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (hidden.code_point < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(hidden.code_point));
        } else if (hidden.code_point <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(hidden.code_point));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(hidden.code_point));
        }
    }
    i += hidden.length;
  }
  return out;
}

// [from, to) without the unescaped blanks at either end.
std::string trimmed(const Part& part, std::size_t from, std::size_t to) {
  while (from < to && part.chars[from] == ' ' && !part.escaped[from]) ++from;
  while (to > from && part.chars[to - 1] == ' ' && !part.escaped[to - 1]) --to;
  return part.chars.substr(from, to - from);
}

std::unexpected<SubjectError> refuse(std::string text) {
  return std::unexpected(SubjectError{std::move(text)});
}

}  // namespace

std::expected<Subject, SubjectError> Subject::parse(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; })) {
    return refuse("subject is empty");
  }
  // No attribute this tool writes holds a control character, and one typed by mistake (a line
  // break from a script, a tab) would be invisible in the request; a format character or a
  // separator (a right-to-left override, a zero-width space) makes the subject read as another.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const Hidden hidden = hidden_at(text.substr(i)); hidden.length != 0) {
      return refuse(fmt::format("subject \"{}\" holds the {} {}", visible(text), hidden.what,
                                visible(text.substr(i, hidden.length))));
    }
  }
  Subject subject;
  const auto parts = split(text);
  for (std::size_t n = 0; n < parts.size(); ++n) {
    const Part& part = parts[n];
    const std::string written(part.written);
    if (part.dangling_backslash) {
      return refuse(
          fmt::format("subject part \"{}\" ends in a backslash that escapes nothing", written));
    }
    if (!part.bad_escape.empty()) {
      return refuse(fmt::format(
          "subject part \"{}\": \"{}\" is not an escape (only \\, \\+ \\\\ and \\ before a "
          "blank are)",
          written, part.bad_escape));
    }
    if (part.plus) {
      return refuse(fmt::format(
          "subject part \"{}\": an unescaped \"+\" would join attributes into one part, which "
          "csr does not do (write \\+ for a plus sign in a value)",
          written));
    }
    if (trimmed(part, 0, part.chars.size()).empty()) {
      return refuse(fmt::format("subject part {} is empty", n + 1));
    }
    std::size_t eq = 0;
    while (eq < part.chars.size() && (part.chars[eq] != '=' || part.escaped[eq])) ++eq;
    const std::string name = trimmed(part, 0, eq);
    if (eq == part.chars.size() || name.empty()) {
      return refuse(fmt::format("subject part \"{}\" is not attribute=value", written));
    }
    const AttributeType* type = find_type(name);
    if (type == nullptr) {
      return refuse(
          fmt::format("subject part \"{}\": unknown attribute \"{}\" (known: CN, O, OU, C, L, ST, "
                      "serialNumber)",
                      written, name));
    }
    std::string value = trimmed(part, eq + 1, part.chars.size());
    if (value.empty())
      return refuse(fmt::format("subject part \"{}\" has an empty value", written));
    const auto length = utf8_length(value);
    if (!length) return refuse(fmt::format("subject part \"{}\": the value is not UTF-8", written));
    if (type->name == "C") {
      if (value.size() != 2 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return refuse(
            fmt::format("subject part \"{}\": C must be two capital letters (ISO 3166)", written));
      }
    } else if (*length > type->max_length) {
      return refuse(fmt::format("subject part \"{}\": {} is longer than {} characters", written,
                                type->name, type->max_length));
    }
    if (type->printable && !std::all_of(value.begin(), value.end(), is_printable_string_char)) {
      return refuse(fmt::format(
          "subject part \"{}\": {} must be printable characters (letters, digits, blank and "
          "'()+,-./:=?)",
          written, type->name));
    }
    subject.attributes_.push_back(Attribute{std::string(type->name), type->oid, std::move(value)});
  }
  return subject;
}

std::vector<std::uint8_t> Subject::to_der() const {
  std::vector<std::uint8_t> der;
  Botan::DER_Encoder out(der);
  out.start_cons(Botan::SEQUENCE);
  for (const auto& attribute : attributes_ | std::views::reverse) {
    const bool printable = find_type(attribute.name)->printable;
    out.start_cons(Botan::SET)
        .start_cons(Botan::SEQUENCE)
        .encode(attribute.oid)
        .add_object(printable ? Botan::PRINTABLE_STRING : Botan::UTF8_STRING, Botan::UNIVERSAL,
                    attribute.value)
        .end_cons()
        .end_cons();
  }
  out.end_cons();
  return der;
}

}  // namespace keys
