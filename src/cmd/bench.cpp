/*
 * Measures how fast the device's key pair signs and prints the iteration count, average time and
 * rate as JSON. The parser callback turns the option text into a Cmd, and its run takes the clock
 * and random source from system_sources() unless the caller passes others. Each round signs a
 * fresh 32-byte message, with the clock read just before and just after the signing. The summed
 * time goes to report(), which derives the two figures.
 */
#include "tarnwick/cmd/bench.hpp"

#include <botan/system_rng.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cmath>
#include <ctime>
#include <memory>

#include "tarnwick/cmd/commands.hpp"
#include "tarnwick/cmd/key.hpp"
#include "tarnwick/cmd/print_json.hpp"

namespace tarnwick::cmd::bench {

namespace {

json::Value rounded(double value) {
  // Two decimals are kept: 15.2835 becomes 15.28. A NaN or infinity, as from zero iterations or a
  // zero total time, becomes null, since JSON has no such numbers.
  const double r = std::round(value * 100.0) / 100.0;
  if (!std::isfinite(r)) return nullptr;
  return r;
}

std::chrono::nanoseconds monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Subcommand add(Parser& parser) {
  CLI::App* sub = parser.add_subcommand(
      "bench", "Run a benchmark test",
      "Run a benchmark test.\n\nThis reports number of signing operations per second a security "
      "part can handle");
  // Shared with the lambda below, because parsing fills the string only after add() has returned.
  auto iterations = std::make_shared<std::string>("100");
  sub->add_option("-i,--iterations", *iterations, "Number of iterations to use for test")
      ->type_name("<iterations>")
      ->default_str("100")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return {sub, [iterations](const Parsed& parsed) -> std::optional<Run> {
            const auto n = parse_unsigned(*iterations, 0xFFFFFFFFu);
            if (!n) {
              // A number's error has no causes: the line is its whole report, with --verbose too.
              parsed.err << "error: Invalid value for '--iterations <iterations>': "
                         << describe(n.error()) << "\n";
              return std::nullopt;
            }
            return run_of(Cmd{static_cast<std::uint32_t>(*n)});
          }};
}

Sources system_sources() {
  return Sources{
      monotonic_now,
      [](std::span<std::uint8_t> out) -> Result<void> {
        // Callers expect a Result, so an exception from Botan is turned into an error here.
        try {
          Botan::system_rng().randomize(out.data(), out.size());
          return {};
        } catch (const std::exception& e) {
          return fail(Error::Kind::Internal, e.what());
        }
      },
  };
}

// 100 iterations in 6.543 s give avg_ms 6543 / 100 = 65.43 and rate 100 / 6.543, rounded to 15.28.
json::Value report(std::uint32_t iterations, std::chrono::nanoseconds total) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(total);
  const auto nanos = (total - secs).count();
  // Whole milliseconds, as the average has always been figured.
  const auto total_ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(total).count());
  // The rate keeps the nanoseconds that total_ms drops: 1,999,999 ns count as 1 ms above but as
  // 0.001999999 s here.
  const double total_s = static_cast<double>(secs.count()) + static_cast<double>(nanos) / 1e9;
  json::Value document = json::Value::object();
  document["iterations"] = iterations;
  document["avg_ms"] = rounded(total_ms / static_cast<double>(iterations));
  document["rate"] = rounded(static_cast<double>(iterations) / total_s);
  return document;
}

Result<void> Cmd::run(const Device& device) const {
  return run(device, system_sources());
}

Result<void> Cmd::run(const Device& device, const Sources& sources) const {
  // The key pair is released (its secret wiped) on every way out of this function.
  const auto used = device.use_keypair(false);
  if (!used) return fail(used.error());
  const keys::Keypair& keypair = used->keypair;
  std::chrono::nanoseconds total{0};
  std::array<std::uint8_t, 32> message{};
  for (std::uint32_t i = 0; i < iterations; ++i) {
    if (auto drawn = sources.random(message); !drawn) return fail(drawn.error());
    const auto start = sources.now();
    const auto signature = keypair.sign(message);
    // The clock is read before the signature is checked, so the check stays out of the total.
    total += sources.now() - start;
    if (!signature) return fail(Error::from(signature.error()));
  }
  auto printed = print_json(report(iterations, total));
  // A key file created just now: its key must reach the station some way.
  if (!printed && used->made) return fail(key::not_printed(printed.error(), keypair.public_key()));
  return printed;
}

}  // namespace tarnwick::cmd::bench
