// The JSON writer with arbitrary strings and numbers: whatever value a command assembles (texts
// made UTF-8 as the program makes them), its pretty text parses back with nlohmann to the same
// value, non-finite numbers becoming null. Without floating-point numbers, whose short forms are
// our own, the text is the same as nlohmann's own two-blank dump.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "fuzz_check.hpp"
#include "tarnwick/json.hpp"

namespace {

using namespace tarnwick;

// Reads a value from the input: one kind byte, then what that kind needs.
class Builder {
 public:
  explicit Builder(std::span<const std::uint8_t> in) : in_(in) {}

  template <class J>
  J value(int depth) {
    if (in_.empty() || ++nodes_ > 200) return J();
    switch (take() % 9) {
      case 0:
        return J();
      case 1:
        return J(true);
      case 2:
        return J(false);
      case 3:
        return J(static_cast<std::int64_t>(take64()));
      case 4:
        return J(take64());
      case 5: {
        const std::uint64_t bits = take64();
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) non_finite_ = true;
        has_float_ = true;
        return J(d);
      }
      case 6:
        return J(text());
      case 7: {
        J array = J::array();
        const int n = depth < 8 ? take() % 8 : 0;
        for (int i = 0; i < n; ++i) array.push_back(value<J>(depth + 1));
        return array;
      }
      default: {
        J object = J::object();
        const int n = depth < 8 ? take() % 8 : 0;
        for (int i = 0; i < n; ++i) {
          std::string key = text();
          object[key] = value<J>(depth + 1);
        }
        return object;
      }
    }
  }

  bool has_float() const { return has_float_; }
  bool non_finite() const { return non_finite_; }

 private:
  std::uint8_t take() {
    if (in_.empty()) return 0;
    const std::uint8_t b = in_.front();
    in_ = in_.subspan(1);
    return b;
  }
  std::uint64_t take64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | take();
    return v;
  }
  // Any bytes; those that are not UTF-8 are mended as the program mends every text it prints.
  std::string text() {
    const std::size_t n = std::min<std::size_t>(take(), in_.size());
    std::string raw(reinterpret_cast<const char*>(in_.data()), n);
    in_ = in_.subspan(n);
    const std::string mended = json::lossy_utf8(raw);
    FUZZ_CHECK(json::is_utf8(mended));
    if (json::is_utf8(raw)) FUZZ_CHECK(mended == raw);
    return mended;
  }

  std::span<const std::uint8_t> in_;
  int nodes_ = 0;
  bool has_float_ = false;
  bool non_finite_ = false;
};

// The value as it must read back: every non-finite number is null.
template <class J>
J finite(const J& v) {
  if (v.is_number_float() && !std::isfinite(v.template get<double>())) return J();
  if (v.is_array()) {
    J out = J::array();
    for (const auto& e : v) out.push_back(finite(e));
    return out;
  }
  if (v.is_object()) {
    J out = J::object();
    for (const auto& [key, e] : v.items()) out[key] = finite(e);
    return out;
  }
  return v;
}

template <class J>
void check(std::span<const std::uint8_t> input) {
  Builder builder(input);
  const J value = builder.value<J>(0);
  const std::string text = json::pretty(value);
  const J back = J::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!back.is_discarded());
  FUZZ_CHECK(back == finite(value));
  if (!builder.has_float()) FUZZ_CHECK(text == value.dump(2));
}

void check_double(std::span<const std::uint8_t> input) {
  if (input.size() < 8) return;
  double d = 0;
  std::memcpy(&d, input.data(), sizeof d);
  if (!std::isfinite(d)) return;
  const std::string text = json::format_double(d);
  FUZZ_CHECK(text.find_first_of(".e") != std::string::npos);
  char* end = nullptr;
  const double back = std::strtod(text.c_str(), &end);
  FUZZ_CHECK(end == text.c_str() + text.size());
  FUZZ_CHECK(back == d && std::signbit(back) == std::signbit(d));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check<json::Value>(input);   // documents assembled at run time: sorted keys
  check<json::Record>(input);  // records: members in the order they were added
  check_double(input);
  return 0;
}
