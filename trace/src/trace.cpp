/*
 * Holds the process-wide trace state and turns each event into one time-stamped line for the
 * installed sink. The header's line template checks the enabled flag first and only then formats
 * and calls emit, which takes the mutex, reads the clock and passes the finished line on. set_sink
 * replaces sink, clock and start time under that same mutex. The withholding count is separate
 * from all this: it lives in its own atomic, and emit does not consult it.
 */
#include "trace/trace.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

namespace trace {

namespace {

// The process's one trace.
struct State {
  std::atomic<bool> enabled{false};
  // A count rather than a flag, so that guards may nest or overlap across threads.
  std::atomic<int> withholders{0};
  std::mutex mutex;  // guards the three below
  Sink sink;
  Clock clock;
  std::chrono::steady_clock::time_point started;
};

// Never destroyed: a static destructor may still trace after every other static is gone.
State& state() {
  static auto* const instance = new State;
  return *instance;
}

}  // namespace

bool detail::enabled() noexcept { return state().enabled.load(std::memory_order_relaxed); }

void set_sink(Sink sink, Clock clock) {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  s.sink = std::move(sink);
  s.clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
  // Read from the clock just stored, since emit subtracts this value from later readings of the
  // same clock.
  s.started = s.clock();
  s.enabled.store(static_cast<bool>(s.sink), std::memory_order_relaxed);
}

void detail::emit(std::string_view area, std::string_view text) {
  State& s = state();
  // Held while the clock and the sink run, which keeps lines from different threads whole and in
  // order. Neither may trace or call set_sink itself, as the mutex is not recursive.
  const std::lock_guard lock(s.mutex);
  if (!s.sink) return;
  // Built whole first, so that a sink writing to an unbuffered stream makes one write per line.
  s.sink(fmt::format("{} ms {} {}\n", millis(s.clock() - s.started), area, text));
}

std::string millis(std::chrono::steady_clock::duration elapsed) {
  // Whole microseconds, the rest cut off: 2345 gives 2 and 345, so "2.345"; 7 gives "0.007" thanks
  // to the zero padding.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return fmt::format("{}.{:03}", us / 1000, us % 1000);
}

std::string errno_name(int value) {
  switch (value) {
    case EPERM:
      return "EPERM";
    case ENOENT:
      return "ENOENT";
    case EINTR:
      return "EINTR";
    case EIO:
      return "EIO";
    case ENXIO:
      return "ENXIO";
    case EBADF:
      return "EBADF";
    case EAGAIN:
      return "EAGAIN";
    case ENOMEM:
      return "ENOMEM";
    case EACCES:
      return "EACCES";
    case EFAULT:
      return "EFAULT";
    case EBUSY:
      return "EBUSY";
    case EEXIST:
      return "EEXIST";
    case ENODEV:
      return "ENODEV";
    case ENOTDIR:
      return "ENOTDIR";
    case EISDIR:
      return "EISDIR";
    case EINVAL:
      return "EINVAL";
    case ENOTTY:
      return "ENOTTY";
    case ENOSPC:
      return "ENOSPC";
    case EROFS:
      return "EROFS";
    case EPIPE:
      return "EPIPE";
    case ENAMETOOLONG:
      return "ENAMETOOLONG";
    case ELOOP:
      return "ELOOP";
    case EPROTO:
      return "EPROTO";
    case ENOTSOCK:
      return "ENOTSOCK";
    case EOPNOTSUPP:
      return "EOPNOTSUPP";
    case ECONNRESET:
      return "ECONNRESET";
    case ECONNREFUSED:
      return "ECONNREFUSED";
    case ETIMEDOUT:
      return "ETIMEDOUT";
    case EREMOTEIO:
      return "EREMOTEIO";
    default:
      return fmt::format("errno {}", value);
  }
}

std::string describe(const std::error_code& code) {
  // Both categories carry errno values here: std::make_error_code(std::errc) yields the generic
  // one, codes built from errno usually the system one.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return fmt::format("{} ({})", errno_name(code.value()), code.message());
  }
  return code.message();
}

Withhold::Withhold() {
  state().withholders.fetch_add(1);
}
Withhold::~Withhold() {
  state().withholders.fetch_sub(1);
}
bool withheld() {
  return state().withholders.load() > 0;
}

}  // namespace trace
