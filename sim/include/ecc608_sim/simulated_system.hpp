#pragma once

#include <botan/chacha_rng.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <secure_element/system.hpp>
#include <string>
#include <vector>

#include "ecc608_sim/chip.hpp"
#include "ecc608_sim/i2c_bus.hpp"
#include "ecc608_sim/link_event.hpp"
#include "ecc608_sim/swi_link.hpp"

namespace ecc608_sim {

// The host's serial port and the joined line of the single-wire link.
struct SerialLine {
  // Written bytes wait this long in the port before they go on the line (a converter on USB, a
  // port bridged over the network, a deep transmit FIFO): a change of speed in that time catches
  // them, and a clear of the output queue drops them.
  Micros transmit_delay{0};
  // What the line carries back reaches the host this much later (a loaded host passes received
  // bytes on late); until then a clear of the input queue cannot drop it.
  Micros receive_delay{0};
  // The next N transmit flags are lost on the line: the chip does not hear them and nothing comes
  // back, not even their echo.
  unsigned lost_transmit_flags = 0;
  // TX and RX joined. False: nothing written comes back and no chip hears it (a wrong port).
  bool loops_back = true;
};

// An operating system with one simulated ECC608 on an I2C adapter (/dev/i2c-<bus>) or on a UART
// (a /dev/tty... path), for running the driver in-process: its I2C transfers and serial bytes go
// straight to the chip model. Time is virtual: it moves only with the host's sleeps and read
// timeouts (and a drain), and the chip runs on the same clock, so a test waits for nothing and
// no load on the machine can make the chip late.
//
// The UART sends 7 data bits, each byte taking 9 bit times at the line's speed, and every byte on
// the line comes back to the host. A byte heard at 115200 baud is the chip's wake token; one that
// leaves the port after the speed went back up is not. Several opens of the device are separate
// open files with their own I2C address and advisory locks, as on a real node.
class SimulatedSystem final : public secure_element::System {
 public:
  class Builder;
  static Builder i2c(int bus = 1);
  static Builder swi(std::string path = "/dev/ttySIM0");

  // The device node to open.
  const std::string& path() const { return path_; }
  bool is_i2c() const { return i2c_.has_value(); }
  Chip& chip() { return *chip_; }
  // Faults of the line, which a test may change between exchanges.
  SerialLine& line() { return line_; }
  Time clock() const { return now_; }
  // Moves the clock as if the host had been away (no effect on queued bytes but their timing).
  void advance(Micros duration) { advance_to(now_ + duration); }

  // Everything the chip was handed, with when it reached the chip.
  struct Heard {
    Time at;
    LinkEvent event;
  };
  const std::vector<Heard>& heard() const { return heard_; }
  // The command packets the chip took, in order.
  std::vector<std::vector<std::uint8_t>> commands() const;
  // The sleep ('s') and idle ('i') words that reached the chip, in order.
  std::string power_words() const;
  // I2C transfers as they went over the bus (empty on the single-wire link).
  const std::vector<I2cTransfer>& i2c_log() const;
  // Descriptors of the device still open.
  std::size_t open_files() const { return files_.size(); }

  // Waits until every byte written has left the port (tcdrain).
  std::expected<void, std::error_code> drain(int fd);
  // Drops what the port has received and not yet been read (tcflush TCIFLUSH); bytes written and
  // not yet sent stay.
  std::expected<void, std::error_code> discard_input(int fd);

  // System
  std::expected<int, std::error_code> open(const std::string& path, int flags) override;
  void close(int fd) override;
  std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> buffer,
                                                   std::chrono::milliseconds timeout) override;
  std::expected<std::size_t, std::error_code> write(int fd,
                                                    std::span<const std::uint8_t> bytes) override;
  std::expected<int, std::error_code> ioctl(int fd, unsigned long request,
                                            unsigned long arg) override;
  std::expected<void, std::error_code> configure_serial(int fd, std::uint32_t baud) override;
  std::expected<void, std::error_code> set_baud(int fd, std::uint32_t baud) override;
  // Clears both queues (TCIOFLUSH): bytes not yet on the line and bytes received.
  std::expected<void, std::error_code> discard_buffers(int fd) override;
  void sleep(std::chrono::microseconds duration) override;
  std::chrono::steady_clock::time_point now() override { return now_; }
  std::expected<bool, std::error_code> try_lock(int fd, secure_element::AdvisoryLock which) override;
  void unlock(int fd, secure_element::AdvisoryLock which) override;

  SimulatedSystem(const SimulatedSystem&) = delete;
  SimulatedSystem& operator=(const SimulatedSystem&) = delete;

 private:
  struct Config {
    std::string path;
    bool i2c = false;
    std::optional<Eeprom> eeprom;
    Settings settings;
    Faults faults;
    std::uint8_t seed = 0x5A;
    SerialLine line;
    Micros oversleep{0};
    bool tenbit_capable = true;
    std::function<void(const std::string&)> log;
  };
  explicit SimulatedSystem(Config config);

  struct OpenFile {
    I2cClient i2c;
  };
  struct Queued {  // a byte written to the port, not yet on the line
    std::uint8_t byte;
    Time ready;
  };
  struct OnLine {  // the byte the port is sending
    std::uint8_t byte;
    std::uint32_t baud;
    Time end;
  };
  struct Received {
    std::uint8_t byte;
    Time readable;
  };

  OpenFile* file(int fd);
  std::expected<OpenFile*, std::error_code> serial_file(int fd);
  std::optional<Time> next_line_event() const;
  void line_step(Time at);
  void advance_to(Time t);
  void receive(std::uint8_t byte, Time readable);
  bool input_ready() const { return !rx_.empty() && rx_.front().readable <= now_; }
  int transfer(std::vector<I2cMessage>& messages);
  void note(const LinkEvent& event) { heard_.push_back({now_, event}); }

  std::string path_;
  Micros oversleep_{0};
  bool tenbit_capable_ = true;
  Botan::ChaCha_RNG rng_;
  Time now_;
  std::unique_ptr<Chip> chip_;
  std::optional<I2cBus> i2c_;
  std::optional<SwiWire> wire_;
  SerialLine line_;

  std::map<int, OpenFile> files_;
  int next_fd_ = 3;
  std::array<std::optional<int>, 2> lock_holders_;

  std::uint32_t baud_ = 230400;
  std::deque<Queued> tx_;
  std::optional<OnLine> on_line_;
  Time line_free_{};
  std::uint32_t hearing_baud_ = 0;  // the speed of the byte the chip is hearing
  std::deque<Received> rx_;          // in the order the host will read them

  std::vector<Heard> heard_;
};

// Builds a simulated system, for example:
//   auto sim = SimulatedSystem::swi().eeprom(provisioned).faults({.drop_next = 1}).build();
//   auto ecc = secure_element::Ecc::from_path(sim->path(), 0x60, sim);
class SimulatedSystem::Builder {
 public:
  // A blank chip (for the link's interface) by default.
  Builder& eeprom(Eeprom eeprom);
  Builder& settings(Settings settings);
  Builder& faults(Faults faults);
  // Seeds the chip's random generator, so that its keys and signatures repeat.
  Builder& seed(std::uint8_t seed);
  Builder& line(SerialLine line);
  // Every sleep of the host lasts this much longer than asked, as on a loaded machine.
  Builder& oversleep(Micros extra);
  // Whether the adapter reports ten-bit addressing (I2C_FUNCS); it does by default.
  Builder& tenbit_capable(bool capable);
  // Receives one line per event on the bus or the line, as tarnwick-sim logs them.
  Builder& log(std::function<void(const std::string&)> sink);

  std::shared_ptr<SimulatedSystem> build();

 private:
  friend class SimulatedSystem;
  Builder(std::string path, bool i2c);
  Config config_;
};

}  // namespace ecc608_sim
