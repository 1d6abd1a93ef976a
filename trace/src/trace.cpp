#include "trace/trace.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>

namespace trace {
namespace detail {
std::atomic<bool> enabled{false};
}  // namespace detail

namespace {

std::mutex sink_mutex;
Sink the_sink;
Clock the_clock;
std::chrono::steady_clock::time_point started;
std::atomic<int> withholders{0};

}  // namespace

void set_sink(Sink sink, Clock clock) {
  const std::lock_guard lock(sink_mutex);
  the_sink = std::move(sink);
  the_clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
  started = the_clock();
  detail::enabled.store(static_cast<bool>(the_sink), std::memory_order_relaxed);
}

void detail::emit(std::string_view area, std::string_view text) {
  const std::lock_guard lock(sink_mutex);
  if (!the_sink) return;
  // Built whole first, so that a sink writing to an unbuffered stream makes one write per line.
  the_sink(fmt::format("{} ms {} {}\n", millis(the_clock() - started), area, text));
}

std::string millis(std::chrono::steady_clock::duration elapsed) {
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
    case EOPNOTSUPP:
      return "EOPNOTSUPP";
    case ETIMEDOUT:
      return "ETIMEDOUT";
    case EREMOTEIO:
      return "EREMOTEIO";
    default:
      return fmt::format("errno {}", value);
  }
}

std::string describe(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return fmt::format("{} ({})", errno_name(code.value()), code.message());
  }
  return code.message();
}

Withhold::Withhold() {
  withholders.fetch_add(1);
}
Withhold::~Withhold() {
  withholders.fetch_sub(1);
}
bool withheld() {
  return withholders.load() > 0;
}

}  // namespace trace
