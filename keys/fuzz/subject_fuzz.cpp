// Subject texts as an operator types them for csr. What reads is a list of known attributes with
// values within their bounds and without control characters (nor format characters or
// separators), written back into text it reads the same again, and its DER Name decodes to the
// same attributes in the reverse order; every refusal names a part of the text, and shows no such
// character as it is.

#include <botan/ber_dec.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "keys/subject.hpp"

using namespace keys;

namespace {

// The attribute as text again: backslash before every comma, plus sign and backslash, and before
// a blank at either end, which would otherwise be dropped.
std::string written(const Subject::Attribute& a) {
  std::string out = a.name + "=";
  for (std::size_t i = 0; i < a.value.size(); ++i) {
    const char c = a.value[i];
    const bool at_end = i == 0 || i + 1 == a.value.size();
    if (c == ',' || c == '+' || c == '\\' || (c == ' ' && at_end)) out += '\\';
    out += c;
  }
  return out;
}

// A C0 control, DEL, a C1 control (U+0080 to U+009F), a line or paragraph separator, or one of
// the format characters most likely typed or pasted by mistake (soft hyphen, zero-width space
// and joiners, direction marks, embeddings, overrides and isolates, word joiner, byte-order mark,
// language tag): none may reach a value or show as it is in a refusal. Read byte by byte here,
// independently of the parser's own decoding.
bool has_control(std::string_view text) {
  constexpr std::string_view hidden[] = {
      "\xC2\xAD",     "\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D", "\xE2\x80\x8E",
      "\xE2\x80\x8F", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAA", "\xE2\x80\xAB",
      "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE", "\xE2\x81\xA0", "\xE2\x81\xA6",
      "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9", "\xEF\xBB\xBF", "\xF3\xA0\x80\x81",
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
    for (const auto h : hidden) {
      if (text.substr(i).starts_with(h)) return true;
    }
  }
  return false;
}

void check_der(const Subject& subject) {
  const auto der = subject.to_der();
  const auto& attributes = subject.attributes();
  Botan::BER_Decoder name(der);
  Botan::BER_Decoder rdns = name.start_cons(Botan::SEQUENCE);
  for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
    Botan::BER_Decoder atv = rdns.start_cons(Botan::SET).start_cons(Botan::SEQUENCE);
    Botan::OID oid;
    atv.decode(oid);
    const Botan::BER_Object value = atv.get_next_object();
    atv.verify_end();
    FUZZ_CHECK(oid == it->oid);
    FUZZ_CHECK(value.type() == Botan::UTF8_STRING || value.type() == Botan::PRINTABLE_STRING);
    FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(value.bits()), value.length()) ==
               it->value);
  }
  rdns.verify_end();
  name.verify_end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto subject = Subject::parse(text);
  if (!subject) {
    FUZZ_CHECK(subject.error().text.starts_with("subject "));
    FUZZ_CHECK(!has_control(subject.error().text));
    return 0;
  }
  FUZZ_CHECK(!subject->attributes().empty());
  std::string again_text;
  for (const auto& a : subject->attributes()) {
    FUZZ_CHECK(!a.value.empty() && a.value.size() <= 4 * 128);
    FUZZ_CHECK(!has_control(a.value));
    if (!again_text.empty()) again_text += ',';
    again_text += written(a);
  }
  const auto again = Subject::parse(again_text);
  FUZZ_CHECK(again.has_value() && again->attributes() == subject->attributes());
  try {
    check_der(*subject);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "DER Name does not decode: %s\n", e.what());
    FUZZ_CHECK(false);
  }
  return 0;
}
