// The single-wire link: a UART whose receive line also hears everything it transmits. Each bit
// is one UART byte (a symbol); the chip answers a transmit flag with its reply.

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <trace/trace.hpp>

#include "links.hpp"
#include "secure_element/device_lock.hpp"

namespace secure_element {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

std::expected<void, std::error_code> write_all(const OsFile& port,
                                               std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto put = port.system().write(port.fd(), bytes);
    if (!put) return std::unexpected(put.error());
    if (*put == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes = bytes.subspan(std::min(*put, bytes.size()));
  }
  return {};
}

class SwiLink final : public TransportProtocol {
 public:
  explicit SwiLink(OsFile port) : port_(std::move(port)) {}

  const OsFile& file() const override { return port_; }
  Link link() const override { return Link::Swi; }
  std::uint8_t prefix_byte() const override { return link::swi_command_flag; }

  Result<void> send_wake() override {
    // At half the baud rate a zero byte holds the line low long enough to count as a wake token.
    trace::line("link", "swi wake: 00 at {} baud, drained, then {} us hold-off",
                link::swi_wake_baud, link::wake_hold_off.count());
    if (!sys().set_baud(fd(), link::swi_wake_baud)) return std::unexpected(Error::timeout());
    const std::uint8_t wake = link::wake_byte;
    (void)sys().write(fd(), std::span(&wake, 1));
    // A deep transmit FIFO, or a pseudo-terminal, may still hold the byte; the speed must not go
    // back before it has left, and the clear below drops only received bytes, never this one.
    (void)sys().drain_output(fd());
    sys().sleep(link::wake_hold_off);
    (void)sys().set_baud(fd(), link::swi_baud);
    (void)sys().discard_input(fd());
    return {};
  }

  Result<WakeAnswer> wake_and_check() override {
    if (auto woken = send_wake(); !woken) return std::unexpected(woken.error());
    const std::uint8_t flag = link::swi_transmit_flag;
    const auto symbols = SwiTransport::encode_uart_to_swi(std::span(&flag, 1));
    if (auto put = write_all(port_, symbols); !put) return std::unexpected(Error::io(put.error()));
    // The flag's echo, then the reply.
    std::array<std::uint8_t, 1 + link::after_wake_reply.size()> heard{};
    if (!SwiTransport::decode_swi_to_uart(port_, heard, 1, link::echo_timeout) ||
        !SwiTransport::decode_swi_to_uart(port_, std::span(heard).subspan(1), 4)) {
      trace::line("link", "swi after wake: no reply");
      return WakeAnswer::Nothing;
    }
    if (!std::equal(link::after_wake_reply.begin(), link::after_wake_reply.end(),
                    heard.begin() + 1)) {
      trace::line("link", "swi after wake: {:02x} {:02x} {:02x} {:02x}, not the chip's reply",
                  heard[1], heard[2], heard[3], heard[4]);
      return WakeAnswer::Nothing;
    }
    return WakeAnswer::Chip;
  }

  void send_sleep() override { send_flag(link::swi_sleep_flag, "sleep"); }
  void send_idle() override { send_flag(link::swi_idle_flag, "idle"); }

  Result<void> send_recv_buf(std::chrono::microseconds wait, std::chrono::microseconds longest,
                             std::vector<std::uint8_t>& buffer) override {
    (void)sys().discard_input(fd());
    const auto symbols = SwiTransport::encode_uart_to_swi(buffer);
    const auto accepted = sys().write(fd(), symbols);
    if (!accepted) return std::unexpected(Error::io(accepted.error()));
    sys().sleep(link::swi_symbol_time * symbols.size());
    if (!echo_back(*accepted)) return std::unexpected(Error::timeout());

    // The chip has heard the whole packet once its echo is back.
    const auto deadline = sys().now() + longest + link::reply_margin;
    sys().sleep(wait);
    buffer.resize(2);
    buffer[1] = link::no_response;
    if (auto fetched = fetch_count(deadline, buffer); !fetched) {
      return std::unexpected(fetched.error());
    }

    buffer.erase(buffer.begin());
    const std::uint8_t count = buffer[0];
    // A count below 2 cannot hold a packet.
    if (count == link::no_response || count < 2) {
      trace::line("link", "swi reply: {} (count byte {:02x})",
                  count == link::no_response ? "none" : "too short", count);
      return std::unexpected(Error::timeout());
    }
    buffer.resize(count, 0x00);
    if (!SwiTransport::decode_swi_to_uart(port_, std::span(buffer).subspan(1), count - 1U)) {
      trace::line("link", "swi reply: short, the line fell quiet before {} bytes", count);
      return std::unexpected(Error::timeout());
    }
    return {};
  }

 private:
  System& sys() const { return port_.system(); }
  int fd() const { return port_.fd(); }

  void send_flag(std::uint8_t flag, std::string_view name) {
    const auto symbols = SwiTransport::encode_uart_to_swi(std::span(&flag, 1));
    trace::line("link", "swi {} flag {:02x}", name, flag);
    (void)sys().write(fd(), symbols);
    sys().sleep(link::swi_symbol_time * symbols.size());
  }

  // Transmit and receive share the wire: everything sent comes straight back and is dropped.
  // False when nothing of it came back: a line that does not loop back (a wrong port, or one not
  // wired as a single-wire line) has no chip answering through it, so no transmit flag is tried.
  bool echo_back(std::size_t sent) {
    std::vector<std::uint8_t> echo(sent);
    std::span<std::uint8_t> rest(echo);
    while (!rest.empty()) {
      const auto got = sys().read(fd(), rest, link::echo_timeout);
      if (!got) break;
      rest = rest.subspan(std::min(*got, rest.size()));
    }
    if (!rest.empty()) {
      trace::line("link", "swi echo: {} of {} symbols", echo.size() - rest.size(), echo.size());
    }
    return echo.empty() || rest.size() < echo.size();
  }

  // Sends transmit flags until the reply's count byte comes (into buffer[1]; buffer[0] takes each
  // flag's echo) or `deadline`, moved out by the line's delays, has passed. IoError when a flag
  // cannot be sent.
  Result<void> fetch_count(std::chrono::steady_clock::time_point deadline,
                           std::vector<std::uint8_t>& buffer) {
    const std::uint8_t flag = link::swi_transmit_flag;
    const auto flag_symbols = SwiTransport::encode_uart_to_swi(std::span(&flag, 1));
    // The flag's echo takes its own eight symbols on the line; only what the host adds to that is
    // the line's delay.
    const auto flag_time = link::swi_symbol_time * flag_symbols.size();
    // A chip that is done starts its reply right behind the echo; a busy one sends nothing, so its
    // silence is waited out only for the rest of the poll interval, and the polls stay that far
    // apart.
    const auto reply_wait =
        std::chrono::floor<std::chrono::milliseconds>(link::swi_poll_interval - flag_time);
    std::optional<Error> flag_failure;
    int flags = 0;
    std::chrono::steady_clock::duration line_delay{};
    std::chrono::steady_clock::duration held_back{};
    const bool answered = poll_until(sys(), deadline, link::swi_poll_interval, [&] {
      ++flags;
      // Drops whatever a reply that came too late for the previous flag left on the line.
      (void)sys().discard_input(fd());
      if (auto put = write_all(port_, flag_symbols); !put) {
        flag_failure = Error::io(put.error());
        return true;
      }
      // First the flag's own echo. How long it takes is up to the host, which passes received
      // bytes on late when loaded, so the wait does not count against the chip's time while the
      // line's delays stay within their limit. A flag whose echo never comes is sent again.
      const bool line_delay_left = line_delay < link::line_delay_limit;
      const auto flag_sent = sys().now();
      const auto echoed = SwiTransport::decode_swi_to_uart(
          port_, buffer, 1, line_delay_left ? link::echo_timeout : link::serial_read_timeout);
      const auto held = sys().now() - flag_sent;
      if (line_delay_left) {
        line_delay += held;
        if (held > flag_time) {
          held_back += held - flag_time;
          deadline += held - flag_time;
        }
      }
      if (!echoed || held >= link::serial_read_timeout) {
        trace::line("link", "swi transmit flag: echo {} after {} us", echoed ? "back" : "lost",
                    duration_cast<microseconds>(held).count());
      }
      // Then the reply's count byte.
      return echoed &&
             SwiTransport::decode_swi_to_uart(port_, std::span(buffer).subspan(1), 1, reply_wait);
    });
    if (flag_failure) return std::unexpected(*flag_failure);
    if (flags > 1) {
      trace::line("link",
                  "swi transmit flag: chip busy at the first flag; {} after {} flags, polling "
                  "every {} ms; echoes held back {} us",
                  answered ? "answered" : "no answer", flags, link::swi_poll_interval.count(),
                  duration_cast<microseconds>(held_back).count());
    }
    return {};
  }

  OsFile port_;
};

}  // namespace

Result<std::unique_ptr<TransportProtocol>> open_swi(std::string_view path,
                                                    std::shared_ptr<System> system) {
  const auto fd = system->open(std::string(path), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (!fd) return std::unexpected(Error::serial_port(fd.error()));
  OsFile port(std::move(system), *fd);
  {
    // The line settings are the port's, not this descriptor's: changing them while another
    // process wakes the chip at the wake speed would spoil its exchange.
    const auto claim = claim_device(port, std::string(path));
    if (!claim) return std::unexpected(claim.error());
    if (auto configured = port.system().configure_serial(port.fd(), link::swi_baud); !configured) {
      return std::unexpected(Error::serial_port(configured.error()));
    }
  }
  trace::line("link", "opened {} as single-wire, UART {} baud", path, link::swi_baud);
  return std::make_unique<SwiLink>(std::move(port));
}

namespace SwiTransport {

std::vector<std::uint8_t> encode_uart_to_swi(std::span<const std::uint8_t> bytes) {
  // With 7 data bits 0xFF leaves the UART as 0x7F (a one) and 0xFD as 0x7D (a zero).
  constexpr std::uint8_t one = 0xFF;
  constexpr std::uint8_t zero = 0xFD;
  std::vector<std::uint8_t> symbols;
  symbols.reserve(bytes.size() * 8);
  for (std::uint8_t byte : bytes) {
    for (int bit = 0; bit < 8; ++bit) symbols.push_back(((byte >> bit) & 1U) ? one : zero);
  }
  return symbols;
}

Result<void> decode_swi_to_uart(const OsFile& port, std::span<std::uint8_t> destination,
                                std::size_t n, std::chrono::milliseconds first_symbol_timeout) {
  if (n > destination.size()) return std::unexpected(Error::timeout());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t value = 0;
    for (int bit = 0; bit < 8; ++bit) {
      std::uint8_t symbol = 0;
      const auto timeout = i == 0 && bit == 0 ? first_symbol_timeout : link::serial_read_timeout;
      const auto got = port.system().read(port.fd(), std::span(&symbol, 1), timeout);
      if (!got || *got != 1) return std::unexpected(Error::timeout());
      // The chip's one bits arrive as 0x7F or 0x7E; everything else is a zero.
      if (symbol == 0x7E || symbol == 0x7F) value = static_cast<std::uint8_t>(value | (1U << bit));
    }
    destination[i] = value;
  }
  return {};
}

}  // namespace SwiTransport

}  // namespace secure_element
