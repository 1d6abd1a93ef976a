#include "secure_element/transport.hpp"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <trace/trace.hpp>

#include "secure_element/device_lock.hpp"
#include "secure_element/i2c_dev.hpp"
#include "secure_element/traced_system.hpp"

namespace secure_element {
namespace {

bool starts_with_prefix(std::string_view path, std::string_view prefix) {
  return path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix;
}

// One message per I2C_RDWR call, as the chip's link expects.
std::expected<int, std::error_code> i2c_transfer(const OsFile& file, std::uint16_t address,
                                                 std::uint16_t flags,
                                                 std::span<std::uint8_t> bytes) {
  i2c_dev::Message message{address, flags, static_cast<std::uint16_t>(bytes.size()), bytes.data()};
  i2c_dev::RdwrIoctlData data{&message, 1};
  return file.system().ioctl(file.fd(), i2c_dev::rdwr, reinterpret_cast<unsigned long>(&data));
}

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

// Calls `attempt` until it returns true or `deadline` has passed, starting attempts at most one
// per `interval`; the last attempt starts at the deadline. Returns whether an attempt succeeded.
// `deadline` is read again after every attempt, which may move it out.
template <class Attempt>
bool poll_until(System& sys, const std::chrono::steady_clock::time_point& deadline,
                std::chrono::microseconds interval, Attempt attempt) {
  for (;;) {
    const auto started = sys.now();
    if (attempt()) return true;
    const auto now = sys.now();
    if (now >= deadline) return false;
    const auto next = std::min(started + interval, deadline);
    if (next > now) sys.sleep(std::chrono::ceil<std::chrono::microseconds>(next - now));
  }
}

Result<TransportProtocol> open_serial(std::string_view path, std::shared_ptr<System> system) {
  const auto fd = system->open(std::string(path), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (!fd) return std::unexpected(Error::serial_port(fd.error().message()));
  OsFile port(std::move(system), *fd);
  {
    // The line settings are the port's, not this descriptor's: changing them while another
    // process wakes the chip at the wake speed would spoil its exchange.
    const auto claim = claim_device(port, std::string(path));
    if (!claim) return std::unexpected(claim.error());
    if (auto configured = port.system().configure_serial(port.fd(), link::swi_baud); !configured) {
      return std::unexpected(Error::serial_port(configured.error().message()));
    }
  }
  trace::line("link", "opened {} as single-wire, UART {} baud", path, link::swi_baud);
  return TransportProtocol(TransportProtocol::Swi{std::move(port)});
}

Result<TransportProtocol> open_i2c(std::string_view path, std::uint16_t address,
                                   std::shared_ptr<System> system) {
  const auto fd = system->open(std::string(path), O_RDWR);
  if (!fd) return std::unexpected(Error::io(fd.error()));
  OsFile file(std::move(system), *fd);
  unsigned long funcs = 0;
  // An adapter that cannot report its functionality is bound without touching ten-bit mode.
  if (file.system().ioctl(file.fd(), i2c_dev::funcs, reinterpret_cast<unsigned long>(&funcs)) &&
      (funcs & i2c_dev::func_10bit_addr) != 0) {
    if (auto off = file.system().ioctl(file.fd(), i2c_dev::tenbit, 0); !off) {
      return std::unexpected(Error::io(off.error()));
    }
  }
  // Forced: a kernel driver may already claim the address.
  if (auto bound = file.system().ioctl(file.fd(), i2c_dev::slave_force, address); !bound) {
    return std::unexpected(Error::io(bound.error()));
  }
  trace::line("link", "opened {} as I2C, chip address {} ({:#04x})", path, address, address);
  return TransportProtocol(TransportProtocol::I2c{std::move(file), address});
}

}  // namespace

Result<TransportProtocol> TransportProtocol::from_path(std::string_view path,
                                                       std::uint16_t address) {
  return from_path(path, address, trace::on() ? traced(linux_system()) : linux_system());
}

Result<TransportProtocol> TransportProtocol::from_path(std::string_view path, std::uint16_t address,
                                                       std::shared_ptr<System> system) {
  if (starts_with_prefix(path, "/dev/tty")) return open_serial(path, std::move(system));
  if (starts_with_prefix(path, "/dev/i2c")) return open_i2c(path, address, std::move(system));
  trace::line("link", "{} is neither /dev/tty... (single-wire) nor /dev/i2c... (I2C)", path);
  return std::unexpected(Error::invalid_address());
}

std::uint8_t TransportProtocol::prefix_byte() const {
  return link() == Link::I2c ? link::i2c_command_prefix : link::swi_command_flag;
}

Result<void> TransportProtocol::send_wake() {
  if (auto* i2c = std::get_if<I2c>(&value_)) {
    // Holding SDA low through a write to the general-call address wakes the chip; nobody
    // acknowledges it, so the result says nothing.
    std::uint8_t wake = link::wake_byte;
    trace::line("link", "i2c wake: general call, then {} us hold-off", link::wake_hold_off.count());
    (void)i2c_transfer(i2c->file, 0x00, 0, std::span(&wake, 1));
    i2c->file.system().sleep(link::wake_hold_off);
    return {};
  }
  auto& swi = std::get<Swi>(value_);
  System& sys = swi.port.system();
  // At half the baud rate a zero byte holds the line low long enough to count as a wake token.
  trace::line("link", "swi wake: 00 at {} baud, drained, then {} us hold-off",
              link::swi_wake_baud, link::wake_hold_off.count());
  if (!sys.set_baud(swi.port.fd(), link::swi_wake_baud)) return std::unexpected(Error::timeout());
  const std::uint8_t wake = link::wake_byte;
  (void)sys.write(swi.port.fd(), std::span(&wake, 1));
  // A deep transmit FIFO, or a pseudo-terminal, may still hold the byte; the speed must not go
  // back before it has left, and the clear below drops only received bytes, never this one.
  (void)sys.drain_output(swi.port.fd());
  sys.sleep(link::wake_hold_off);
  (void)sys.set_baud(swi.port.fd(), link::swi_baud);
  (void)sys.discard_input(swi.port.fd());
  return {};
}

void TransportProtocol::send_sleep() {
  send_power_word(link::i2c_sleep_byte, link::swi_sleep_flag, "sleep");
}

void TransportProtocol::send_idle() {
  send_power_word(link::i2c_idle_byte, link::swi_idle_flag, "idle");
}

void TransportProtocol::send_power_word(std::uint8_t i2c_byte, std::uint8_t swi_flag,
                                        std::string_view name) {
  if (auto* i2c = std::get_if<I2c>(&value_)) {
    trace::line("link", "i2c {}", name);
    (void)i2c_transfer(i2c->file, i2c->address, 0, std::span(&i2c_byte, 1));
    return;
  }
  auto& swi = std::get<Swi>(value_);
  const auto symbols = SwiTransport::encode_uart_to_swi(std::span(&swi_flag, 1));
  trace::line("link", "swi {} flag {:02x}", name, swi_flag);
  (void)swi.port.system().write(swi.port.fd(), symbols);
  swi.port.system().sleep(link::swi_symbol_time * symbols.size());
}

Result<void> TransportProtocol::send_recv_buf(std::chrono::microseconds wait,
                                              std::chrono::microseconds longest,
                                              std::vector<std::uint8_t>& buffer) {
  if (auto* i2c = std::get_if<I2c>(&value_)) return send_recv_i2c(*i2c, wait, longest, buffer);
  return send_recv_swi(std::get<Swi>(value_), wait, longest, buffer);
}

Result<void> TransportProtocol::send_recv_i2c(I2c& i2c, std::chrono::microseconds wait,
                                              std::chrono::microseconds longest,
                                              std::vector<std::uint8_t>& buffer) {
  System& sys = i2c.file.system();
  if (auto sent = i2c_transfer(i2c.file, i2c.address, 0, buffer); !sent) {
    trace::line("link", "i2c send {:02x} [{}] -> {}", i2c.address, trace::Hex{buffer},
                trace::Errno{sent.error()});
    return std::unexpected(Error::io(sent.error()));
  }
  trace::line("link", "i2c send {:02x} [{}] -> ok, wait {} us", i2c.address, trace::Hex{buffer},
              wait.count());
  // The chip starts executing at the stop condition that ended the write.
  const auto deadline = sys.now() + longest + link::reply_margin;
  sys.sleep(wait);

  buffer.assign(link::i2c_receive_length, 0x00);
  buffer[0] = link::no_response;
  // The chip does not acknowledge its address while it is still busy (the adapter reports
  // ENXIO or EREMOTEIO); any failed read is taken as "not yet".
  int reads = 0;
  const bool answered = poll_until(sys, deadline, link::i2c_poll_interval, [&] {
    ++reads;
    return i2c_transfer(i2c.file, i2c.address, i2c_dev::msg_read, buffer).has_value();
  });
  if (reads > 1) {
    trace::line("link", "i2c read: chip busy at the fixed wait; {} after {} reads, polling every {} ms",
                answered ? "answered" : "no acknowledge", reads, link::i2c_poll_interval.count());
  }

  const std::uint8_t count = buffer[0];
  // A count below 2 cannot hold a packet.
  if (count == link::no_response || count < 2) {
    trace::line("link", "i2c reply: {} (count byte {:02x})",
                count == link::no_response ? "none" : "too short", count);
    return std::unexpected(Error::timeout());
  }
  buffer.resize(std::min<std::size_t>(count, link::i2c_receive_length));
  if (trace::withheld()) {
    trace::line("link", "i2c reply: {} bytes withheld", buffer.size());
  } else {
    trace::line("link", "i2c reply [{}]", trace::Hex{buffer});
  }
  return {};
}

Result<void> TransportProtocol::send_recv_swi(Swi& swi, std::chrono::microseconds wait,
                                              std::chrono::microseconds longest,
                                              std::vector<std::uint8_t>& buffer) {
  System& sys = swi.port.system();
  const int fd = swi.port.fd();
  (void)sys.discard_input(fd);

  const auto symbols = SwiTransport::encode_uart_to_swi(buffer);
  trace::line("link", "swi command [{}] as {} symbols", trace::Hex{buffer}, symbols.size());
  const auto accepted = sys.write(fd, symbols);
  if (!accepted) return std::unexpected(Error::io(accepted.error()));
  sys.sleep(link::swi_symbol_time * symbols.size());

  // Transmit and receive share the wire: everything sent comes straight back and is dropped.
  {
    std::vector<std::uint8_t> echo(*accepted);
    std::span<std::uint8_t> rest(echo);
    while (!rest.empty()) {
      const auto got = sys.read(fd, rest, link::echo_timeout);
      if (!got) break;
      rest = rest.subspan(std::min(*got, rest.size()));
    }
    trace::line("link", "swi echo: {} of {} symbols, wait {} us", echo.size() - rest.size(),
                echo.size(), wait.count());
    // A line that gives back nothing of the packet does not loop back (a wrong port, or one not
    // wired as a single-wire line): no chip answers through it, so no transmit flag is tried.
    if (!echo.empty() && rest.size() == echo.size()) return std::unexpected(Error::timeout());
  }

  // The chip has heard the whole packet once its echo is back.
  auto deadline = sys.now() + longest + link::reply_margin;
  sys.sleep(wait);

  buffer.resize(2);
  buffer[1] = link::no_response;
  const std::uint8_t flag = link::swi_transmit_flag;
  const auto flag_symbols = SwiTransport::encode_uart_to_swi(std::span(&flag, 1));
  std::optional<Error> flag_failure;
  int flags = 0;
  std::chrono::steady_clock::duration line_delay{};
  const bool answered = poll_until(sys, deadline, link::swi_poll_interval, [&] {
    ++flags;
    // Drops whatever a reply that came too late for the previous flag left on the line.
    (void)sys.discard_input(fd);
    if (auto put = write_all(swi.port, flag_symbols); !put) {
      flag_failure = Error::io(put.error());
      return true;
    }
    // First the flag's own echo. How long it takes is up to the host, which passes received
    // bytes on late when loaded, so the wait does not count against the chip's time while the
    // line's delays stay within their limit. A flag whose echo never comes is sent again.
    const bool line_delay_left = line_delay < link::line_delay_limit;
    const auto flag_sent = sys.now();
    const auto echoed = SwiTransport::decode_swi_to_uart(
        swi.port, buffer, 1, line_delay_left ? link::echo_timeout : link::serial_read_timeout);
    const auto held = sys.now() - flag_sent;
    if (line_delay_left) {
      line_delay += held;
      deadline += held;
    }
    if (!echoed || held >= link::serial_read_timeout) {
      trace::line("link", "swi transmit flag: echo {} after {} us", echoed ? "back" : "lost",
                  std::chrono::duration_cast<std::chrono::microseconds>(held).count());
    }
    // Then the reply's count byte. A chip that is done starts its reply right behind the echo;
    // a busy one sends nothing, so its silence need not be waited out for longer than a poll
    // interval.
    return echoed && SwiTransport::decode_swi_to_uart(swi.port, std::span(buffer).subspan(1), 1,
                                                      link::swi_poll_interval);
  });
  if (flag_failure) return std::unexpected(*flag_failure);
  if (flags > 1) {
    trace::line("link",
                "swi transmit flag: chip busy at the fixed wait; {} after {} flags, polling every "
                "{} ms; echoes held back {} us",
                answered ? "answered" : "no answer", flags, link::swi_poll_interval.count(),
                std::chrono::duration_cast<std::chrono::microseconds>(line_delay).count());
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
  if (!SwiTransport::decode_swi_to_uart(swi.port, std::span(buffer).subspan(1), count - 1U)) {
    trace::line("link", "swi reply: short, the line fell quiet before {} bytes", count);
    return std::unexpected(Error::timeout());
  }
  if (trace::withheld()) {
    trace::line("link", "swi reply: {} bytes withheld", buffer.size());
  } else {
    trace::line("link", "swi reply [{}]", trace::Hex{buffer});
  }
  return {};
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
