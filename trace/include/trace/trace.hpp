#pragma once

#include <fmt/format.h>

#include <hex/hex.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

// The diagnostic trace behind --verbose. Off by default; while off, a trace call returns before
// any of its arguments is formatted.
//
// Every line is "<ms>.<us> ms <area> <event>", the time counted from when the sink was installed,
// in the style of the simulator's bus log; bytes appear as lowercase hex pairs separated by blanks.
// The time is read from the clock given with the sink; the front end gives the clock of the
// system it reaches the device through, so a run against a simulated chip shows the chip's time.
namespace trace {

// Receives each finished line, final line break included.
using Sink = std::function<void(std::string_view)>;
// Where the time stamps come from: a monotonic clock.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

namespace detail {
// Whether a sink is installed; one relaxed load, so a silent trace costs next to nothing.
bool enabled() noexcept;
void emit(std::string_view area, std::string_view text);
}  // namespace detail

// Installs `sink` and restarts the time stamps, read from `clock` (the process's steady clock when
// empty); an empty sink turns the trace off. Not to be called while another thread traces.
void set_sink(Sink sink, Clock clock = {});

inline bool on() noexcept {
  return detail::enabled();
}

// One event of `area` ("sys", "link", "ecc", "device", "provision", "keyfile").
template <class... Args>
void line(std::string_view area, fmt::format_string<Args...> format, Args&&... args) {
  if (!on()) return;
  detail::emit(area, fmt::format(format, std::forward<Args>(args)...));
}

// Bytes for a format argument: "07 30 00 00 00 03 5d" (empty for no bytes).
struct Hex {
  std::span<const std::uint8_t> bytes;
};

// A system error for a format argument: "ENOENT (No such file or directory)" (see describe).
struct Errno {
  std::error_code code;
};

// "ENOENT", "ENXIO", ...; "errno <n>" for a value without a name here.
std::string errno_name(int value);
// "ENOENT (No such file or directory)" for a system error; the code's message for any other.
std::string describe(const std::error_code& code);

// A duration in milliseconds with microseconds, "2.345".
std::string millis(std::chrono::steady_clock::duration elapsed);

// While one is alive, bytes coming from the chip are traced as their count only (the reply of a
// key agreement is a secret).
class Withhold {
 public:
  Withhold();
  ~Withhold();
  Withhold(const Withhold&) = delete;
  Withhold& operator=(const Withhold&) = delete;
};
bool withheld();

}  // namespace trace

template <>
struct fmt::formatter<trace::Hex> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const trace::Hex& traced, Context& ctx) const {
    const std::string text = hex::encode(traced.bytes, ' ');
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<trace::Errno> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const trace::Errno& e, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", trace::describe(e.code));
  }
};
