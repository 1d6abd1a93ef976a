/*
 * Turns JSON values into indented text and checks or repairs UTF-8. Both pretty overloads share
 * one template, which walks the value recursively and appends to a single string, passing strings
 * to escape_into and finite floats to format_double. The writer copies string bytes without
 * checking them, so text of unknown encoding has to go through lossy_utf8, is_utf8 or path_value
 * first. Those three rest on utf8_sequence, which measures one sequence at a time.
 */
#include "tarnwick/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <hex/hex.hpp>
#include <span>

namespace tarnwick::json {

namespace {

// Length of the UTF-8 sequence at the start of `s` when it is well formed (ok = true), otherwise
// the length of its maximal ill-formed subpart, at least 1 (ok = false).
std::size_t utf8_sequence(std::string_view s, bool& ok) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unconditionally, so `s` must not be empty; the callers loop only while
  // bytes remain.
  const unsigned char lead = b(0);
  ok = true;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // The range of the second byte.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 could only begin overlong forms, and F5 to FF would exceed U+10FFFF; these, like a
  // stray continuation byte, fall to the last branch and count as one bad byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // The narrowed second byte rules out overlong forms (after E0 and F0), the surrogates U+D800
    // to U+DFFF (after ED) and values above U+10FFFF (after F4).
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    ok = false;
    return 1;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const bool in_range =
        i < s.size() && (i == 1 ? (b(i) >= lo && b(i) <= hi) : (b(i) >= 0x80 && b(i) <= 0xBF));
    if (!in_range) {
      ok = false;
      // The offending byte is not counted, so it is examined again as a possible lead: E2 82 41
      // yields 2, and the 41 survives as "A".
      return i;
    }
  }
  return need + 1;
}

void escape_into(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control test below;
    // unsigned, they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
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
        if (c < 0x20) {
          out += "\\u00";
          out += hex::encode(std::span(&c, 1));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// `level` is the depth of the line `v` starts on: children are indented one step deeper, the
// closing bracket returns to `level`, and the caller has already written any indentation before
// the value.
template <class J>
void write_value(std::string& out, const J& v, std::size_t level) {
  const auto indent = [&](std::size_t n) { out.append(2 * n, ' '); };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      // format_double looks for an exponent, which the text of an infinity or NaN lacks, so those
      // are stopped here.
      out += std::isfinite(d) ? format_double(d) : "null";
      break;
    }
    case nlohmann::json::value_t::string:
      escape_into(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      // Not produced by this program; written as the array of its bytes.
      write_value(out, J(std::vector<std::uint8_t>(v.get_binary())), level);
      break;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ",\n";
        first = false;
        indent(level + 1);
        write_value(out, e, level + 1);
      }
      out += '\n';
      indent(level);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        indent(level + 1);
        escape_into(out, key);
        out += ": ";
        write_value(out, e, level + 1);
      }
      out += '\n';
      indent(level);
      out += '}';
      break;
    }
  }
}

template <class J>
std::string pretty_of(const J& value) {
  std::string out;
  out.reserve(128);
  write_value(out, value, 0);
  return out;
}

}  // namespace

std::string pretty(const Value& value) {
  return pretty_of(value);
}
std::string pretty(const Record& value) {
  return pretty_of(value);
}

std::string format_double(double value) {
  // Negative zero compares equal to 0.0; only the sign bit tells them apart.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: "-d.ddde-XX".
  std::array<char, 64> buf{};
  // The longest shortest-form double takes 24 characters, so the buffer cannot overflow and the
  // error code needs no check.
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // The value is 0.d1d2d3... * 10^kk.
  const int kk = exp10 + 1;
  // For 1500, "1.5e+03" gives digits "15", kk = 4 and k = 2, hence "1500.0".
  const int k = kk - length;  // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    // Keeps a whole number recognisable as a float.
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // Here k is negative, so at least one digit is left after the point: 12.5 has digits "125" and
    // kk = 2.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk = -4 and gets four zeros before its digit; 0.000001 has kk = -5 and is
    // written "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    bool ok = false;
    const auto n = utf8_sequence(bytes, ok);
    if (!ok) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    bool ok = false;
    const auto n = utf8_sequence(bytes, ok);
    if (ok)
      out.append(bytes.substr(0, n));
    else
      out += "\xEF\xBF\xBD";
    // Progress is certain because utf8_sequence returns at least 1, even for a bad byte.
    bytes.remove_prefix(n);
  }
  return out;
}

Result<Record> path_value(std::string_view path) {
  if (!is_utf8(path)) return fail(Error::Kind::Usage, "path contains invalid UTF-8 characters");
  return Record(std::string(path));
}

}  // namespace tarnwick::json
