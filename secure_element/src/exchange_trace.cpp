/*
 * Reports the course of one chip command as "ecc" trace lines: an attempt with its packet, then
 * either the reason it failed or a closing summary. Each line starts with the command's name, and
 * failure lines end with what happens next. Nothing here decides about retries; the wording
 * follows the attempt, limit and retried values the caller passes in.
 */
#include "exchange_trace.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <trace/trace.hpp>
#include <variant>

namespace secure_element::exchange_trace {
namespace {

// Merges the lambdas' call operators into one visitor for std::visit. With no catch-all lambda, a
// new command alternative does not compile until it is given a name below.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string reason(const Error& error) {
  switch (error.kind()) {
    case Error::Kind::IoError: {
      const auto code = error.io_error();
      // i2c-dev reports a missing acknowledge as ENXIO (or EREMOTEIO on some adapters).
      if (code.value() == ENXIO || code.value() == EREMOTEIO) {
        return fmt::format("no acknowledge ({})", trace::errno_name(code.value()));
      }
      return fmt::format("send failed: {}", trace::describe(code));
    }
    // The links also return Timeout for a count byte below 2 or a reply cut short, so this covers
    // more than silence.
    case Error::Kind::Timeout:
      return "no usable reply";
    default:
      return error.debug();
  }
}

// Attempts count from 1: with a limit of 10, attempt 9 says "retrying" and attempt 10 "giving up".
std::string then(int attempt, int limit) {
  return attempt >= limit ? "giving up" : "retrying";
}

}  // namespace

// The views point at string literals, so they outlive the command.
std::string_view command_name(const EccCommand& command) {
  return std::visit(Overloaded{
                        [](const EccCommand::Info&) { return "Info"; },
                        [](const EccCommand::KeyValid&) { return "KeyValid"; },
                        [](const EccCommand::GenKey&) { return "GenKey"; },
                        [](const EccCommand::Read&) { return "Read"; },
                        [](const EccCommand::Write&) { return "Write"; },
                        [](const EccCommand::Lock&) { return "Lock"; },
                        [](const EccCommand::Random&) { return "Random"; },
                        [](const EccCommand::Nonce&) { return "Nonce"; },
                        [](const EccCommand::Sign&) { return "Sign"; },
                        [](const EccCommand::Ecdh&) { return "ECDH"; },
                    },
                    command.value());
}

void attempt(const EccCommand& command, int attempt, int limit,
             std::span<const std::uint8_t> packet, std::chrono::microseconds wait) {
  trace::line("ecc", "{} attempt {}/{}: [{}], wait {} us", command_name(command), attempt, limit,
              trace::Hex{packet}, wait.count());
}

void link_failed(const EccCommand& command, int attempt, int limit, const Error& error) {
  // Tested here because reason() would otherwise build its string before trace::line is even
  // entered.
  if (!trace::on()) return;
  trace::line("ecc", "{} attempt {}/{} failed: {}; {}", command_name(command), attempt, limit,
              reason(error), then(attempt, limit));
}

void chip_failed(const EccCommand& command, int attempt, int limit,
                 std::span<const std::uint8_t> packet, EccError error, bool retried) {
  if (!trace::on()) return;
  // After a CRC error the status byte means nothing, so it is not shown. Otherwise it is the byte
  // behind the count: a reply starting 04 0f gives "status 0x0f ExecError".
  const std::string what =
      error.kind() == EccError::Kind::CrcError
          ? std::string("CRC error")
          : fmt::format("status {:#04x} {}", packet.size() > 1 ? packet[1] : 0, error.text());
  // When retried is false the attempt count is ignored; when it is true, the last attempt still
  // reads "giving up".
  trace::line("ecc", "{} attempt {}/{} failed: {}; {}", command_name(command), attempt, limit, what,
              retried ? then(attempt, limit) : "not retried (the chip answers the same again)");
}

// Takes only the size, so the reply's bytes cannot reach the trace. A mismatch on attempt 2 of 10
// ends in "retrying", like a lost reply.
void foreign_reply(const EccCommand& command, int attempt, int limit, std::size_t data_size) {
  if (!trace::on()) return;
  trace::line("ecc",
              "{} attempt {}/{} failed: a reply of {} data bytes, where this command's has "
              "{}: another command's late reply; {}",
              command_name(command), attempt, limit, data_size, command.reply_data_size(),
              then(attempt, limit));
}

// Here attempts is the number used, not a limit; 1 prints "1 attempt" and 2 prints "2 attempts".
void done(const EccCommand& command, int attempts, std::chrono::steady_clock::duration took,
          std::size_t data_size) {
  if (!trace::on()) return;
  trace::line("ecc", "{} done: {} bytes in {} ms, {} attempt{}", command_name(command), data_size,
              trace::millis(took), attempts, attempts == 1 ? "" : "s");
}

}  // namespace secure_element::exchange_trace
