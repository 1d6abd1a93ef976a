// The I2C link: i2c-dev, one message per I2C_RDWR call.

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <optional>
#include <trace/trace.hpp>

#include "links.hpp"

namespace secure_element {
namespace {

class I2cLink final : public TransportProtocol {
 public:
  I2cLink(OsFile file, std::uint16_t address) : file_(std::move(file)), address_(address) {}

  const OsFile& file() const override { return file_; }
  Link link() const override { return Link::I2c; }
  std::uint8_t prefix_byte() const override { return link::i2c_command_prefix; }

  Result<void> send_wake() override {
    if (chip_seen_) {
      wake_pulse();
      return {};
    }
    // Until the chip has answered once, a wake also reads what answers: board EEPROMs and clock
    // generators share the bus, and a command packet written to one of them would change it.
    // Nothing at all answering is left to the command's own retries (a chip still busy, a flaky
    // contact).
    auto answer = wake_and_check();
    // A failing bus fails the command's own transfers too, and they name it when retries run out.
    if (!answer && answer.error().kind() != Error::Kind::IoError)
      return std::unexpected(std::move(answer.error()));
    return {};
  }

  Result<WakeAnswer> wake_and_check() override {
    wake_pulse();
    auto reply = read_after_wake();
    if (!reply && !is_missing_acknowledge(reply.error())) {
      trace::line("link", "i2c after wake: the read failed, {}", trace::Errno{reply.error()});
      return std::unexpected(Error::io(reply.error()));
    }
    if (reply && !is_after_wake(*reply) && looks_like_awake_chip(*reply)) {
      // A wake does not reach a chip that is awake already: it still holds the output of an
      // earlier run's command. Sleep resets it, and the next wake is answered afresh.
      trace::line("link", "i2c after wake: {:02x}..., a chip left awake? sleep and wake again",
                  fmt::join(std::span(*reply).first(4), " "));
      send_word(link::i2c_sleep_byte, "sleep");
      wake_pulse();
      reply = read_after_wake();
      if (!reply && !is_missing_acknowledge(reply.error()))
        return std::unexpected(Error::io(reply.error()));
    }
    if (!reply) {
      trace::line("link", "i2c after wake: no acknowledge at address {}", address_);
      return WakeAnswer::Nothing;
    }
    if (!is_after_wake(*reply)) {
      std::vector<std::uint8_t> first(reply->begin(), reply->begin() + 4);
      trace::line("link", "i2c after wake: {:02x}, not the chip; no command sent",
                  fmt::join(first, " "));
      return std::unexpected(Error::not_chip(address_, std::move(first)));
    }
    chip_seen_ = true;
    return WakeAnswer::Chip;
  }

  void send_sleep() override { send_word(link::i2c_sleep_byte, "sleep"); }
  void send_idle() override { send_word(link::i2c_idle_byte, "idle"); }

  Result<void> send_recv_buf(std::chrono::microseconds wait, std::chrono::microseconds longest,
                             std::vector<std::uint8_t>& buffer) override {
    System& sys = file_.system();
    if (auto sent = transfer(address_, 0, buffer); !sent)
      return std::unexpected(Error::io(sent.error()));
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
      return transfer(address_, I2C_M_RD, buffer).has_value();
    });
    if (reads > 1) {
      trace::line("link",
                  "i2c read: chip busy at the first read; {} after {} reads, polling every {} ms",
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
    return {};
  }

 private:
  // One message per I2C_RDWR call, as the chip's link expects.
  std::expected<int, std::error_code> transfer(std::uint16_t address, std::uint16_t flags,
                                               std::span<std::uint8_t> bytes) const {
    i2c_msg message{address, flags, static_cast<std::uint16_t>(bytes.size()), bytes.data()};
    i2c_rdwr_ioctl_data data{&message, 1};
    return file_.system().ioctl(file_.fd(), I2C_RDWR, reinterpret_cast<unsigned long>(&data));
  }

  void wake_pulse() {
    // Holding SDA low through a write to the general-call address wakes the chip; nobody
    // acknowledges it, so the result says nothing.
    std::uint8_t wake = link::wake_byte;
    trace::line("link", "i2c wake: general call, then {} us hold-off", link::wake_hold_off.count());
    (void)transfer(0x00, 0, std::span(&wake, 1));
    file_.system().sleep(link::wake_hold_off);
  }

  // One read of the longest reply: enough to tell a whole packet left from an earlier run.
  std::expected<std::vector<std::uint8_t>, std::error_code> read_after_wake() const {
    std::vector<std::uint8_t> reply(link::i2c_receive_length, link::no_response);
    if (auto read = transfer(address_, I2C_M_RD, reply); !read)
      return std::unexpected(read.error());
    return reply;
  }

  // Nothing acknowledged the address (i2c-dev reports ENXIO, some adapters EREMOTEIO): silence,
  // not a failing bus.
  static bool is_missing_acknowledge(std::error_code failure) {
    return failure == std::errc::no_such_device_or_address || failure.value() == EREMOTEIO;
  }

  static bool is_after_wake(const std::vector<std::uint8_t>& reply) {
    return std::equal(link::after_wake_reply.begin(), link::after_wake_reply.end(), reply.begin());
  }

  // The output a chip keeps until it sleeps: a reply with a good CRC, or nothing left to read.
  static bool looks_like_awake_chip(const std::vector<std::uint8_t>& reply) {
    if (std::all_of(reply.begin(), reply.end(),
                    [](std::uint8_t b) { return b == link::no_response; })) {
      return true;
    }
    const std::size_t count = reply[0];
    if (count < 4 || count > reply.size()) return false;
    const std::uint16_t sum = crc(std::span(reply).first(count - 2));
    return reply[count - 2] == (sum & 0xFF) && reply[count - 1] == (sum >> 8);
  }

  void send_word(std::uint8_t word, std::string_view name) {
    trace::line("link", "i2c {}", name);
    (void)transfer(address_, 0, std::span(&word, 1));
  }

  OsFile file_;
  std::uint16_t address_;
  bool chip_seen_ = false;  // the chip answered a wake with its after-wake reply
};

}  // namespace

Result<std::unique_ptr<TransportProtocol>> open_i2c(std::string_view path, std::uint16_t address,
                                                    std::shared_ptr<System> system) {
  const auto fd = system->open(std::string(path), O_RDWR);
  if (!fd) return std::unexpected(Error::io(fd.error()));
  OsFile file(std::move(system), *fd);
  unsigned long funcs = 0;
  // An adapter that cannot report its functionality is bound without touching ten-bit mode.
  if (file.system().ioctl(file.fd(), I2C_FUNCS, reinterpret_cast<unsigned long>(&funcs)) &&
      (funcs & I2C_FUNC_10BIT_ADDR) != 0) {
    if (auto off = file.system().ioctl(file.fd(), I2C_TENBIT, 0); !off) {
      return std::unexpected(Error::io(off.error()));
    }
  }
  // Forced: a kernel driver may already claim the address.
  if (auto bound = file.system().ioctl(file.fd(), I2C_SLAVE_FORCE, address); !bound) {
    return std::unexpected(Error::io(bound.error()));
  }
  trace::line("link", "opened {} as I2C, chip address {} ({:#04x})", path, address, address);
  return std::make_unique<I2cLink>(std::move(file), address);
}

}  // namespace secure_element
