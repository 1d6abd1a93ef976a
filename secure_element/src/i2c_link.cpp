// The I2C link: i2c-dev, one message per I2C_RDWR call.

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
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
    // Holding SDA low through a write to the general-call address wakes the chip; nobody
    // acknowledges it, so the result says nothing.
    std::uint8_t wake = link::wake_byte;
    trace::line("link", "i2c wake: general call, then {} us hold-off", link::wake_hold_off.count());
    (void)transfer(0x00, 0, std::span(&wake, 1));
    file_.system().sleep(link::wake_hold_off);
    return {};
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

  void send_word(std::uint8_t word, std::string_view name) {
    trace::line("link", "i2c {}", name);
    (void)transfer(address_, 0, std::span(&word, 1));
  }

  OsFile file_;
  std::uint16_t address_;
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
