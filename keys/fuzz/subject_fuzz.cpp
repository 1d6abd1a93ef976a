// Subject texts as an operator types them for csr. What reads is a list of known attributes with
// values within their bounds, written back into text it reads the same again, and its DER Name
// decodes to the same attributes in the reverse order; every refusal names a part of the text.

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

// The attribute as text again: backslash before every comma and backslash, and before a blank
// at either end, which would otherwise be dropped.
std::string written(const Subject::Attribute& a) {
  std::string out = a.name + "=";
  for (std::size_t i = 0; i < a.value.size(); ++i) {
    const char c = a.value[i];
    if (c == ',' || c == '\\' || (c == ' ' && (i == 0 || i + 1 == a.value.size()))) out += '\\';
    out += c;
  }
  return out;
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
    return 0;
  }
  FUZZ_CHECK(!subject->attributes().empty());
  std::string again_text;
  for (const auto& a : subject->attributes()) {
    FUZZ_CHECK(!a.value.empty() && a.value.size() <= 4 * 128);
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
