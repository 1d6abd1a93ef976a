/*
 * Runs the host's device calls against a simulated chip inside one process and on a clock of its
 * own: no real device is opened and no real time is waited for. The builder gathers a
 * configuration, from which one Os is made with either an I2C bus or a serial line in front of the
 * chip. Descriptors are plain numbers that index a map. The clock moves only in advance_to, which
 * first carries out the serial events due on the way. The handle's methods look into the same Os
 * that system() gives to the host code, so a test can follow traffic, open files and time from
 * outside.
 */
#include "ecc608_sim/simulated_system.hpp"

#include <botan/chacha_rng.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include "ecc608_sim/swi_link.hpp"
#include "uart_line.hpp"

namespace ecc608_sim {
namespace {

using secure_element::AdvisoryLock;

// Errno values go out in the system category, as a failed system call would report them.
std::error_code os_error(int value) {
  return {value, std::system_category()};
}

}  // namespace

// The lambdas made in the constructor hold `this`, so the object must stay at one address; build()
// makes it on the heap behind a shared pointer.
class SimulatedSystem::Os final : public secure_element::System {
 public:
  // The generator gets 32 copies of the one seed byte, so the same seed gives the same random
  // bytes in every run.
  explicit Os(Builder::Config config)
      : path(std::move(config.path)),
        line(config.line),
        oversleep_(config.oversleep),
        tenbit_capable_(config.tenbit_capable),
        rng_(Botan::secure_vector<std::uint8_t>(32, config.seed)) {
    Eeprom eeprom = config.eeprom ? std::move(*config.eeprom)
                                  : blank_eeprom(default_serial, default_revision, config.i2c);
    // Made here and not in the initialiser list: rng_ is declared after chip, so it would not be
    // constructed yet at that point. The chip reads the time through the lambda and so follows the
    // simulated clock.
    chip = std::make_unique<Chip>(std::move(eeprom), config.settings, std::move(config.faults),
                                  rng_, [this] { return clock; });
    // Each event is stamped with the clock as it stands when the event is told; on the serial line
    // advance_to has by then moved it to the event's own time.
    const auto observer = [this](const LinkEvent& event) { heard.push_back({clock, event}); };
    if (config.i2c) {
      bus.emplace(*chip, config.log);
      bus->observe(observer);
      for (const auto address : config.plain_devices) bus->add_plain_device(address);
    } else {
      // The wire is made before the uart_ that its lambda reads. That works because the lambda
      // looks at uart_ only when a wake byte arrives, long after both exist.
      wire_.emplace(
          *chip, [this] { return uart_->hearing_baud == wake_baud; }, config.log);
      wire_->observe(observer);
      uart_.emplace(*wire_, line);
    }
  }

  const std::string path;
  SerialLine line;
  Time clock = Time{} + std::chrono::hours(1);
  std::unique_ptr<Chip> chip;
  std::optional<I2cBus> bus;
  std::vector<Heard> heard;
  std::map<int, I2cClient> files;

  // Handles line events in order up to and including `t`, asking again after each step because a
  // step can change what comes next. The clock never runs backwards: with the clock at 100, events
  // at 90 and 130 and `t` = 120, the first is handled at 100, the second stays pending and the
  // clock ends at 120. Called with the current clock, it catches up on due events and lets no time
  // pass.
  void advance_to(Time t) {
    if (uart_) {
      for (auto next = uart_->next_event(); next && *next <= t; next = uart_->next_event()) {
        clock = std::max(*next, clock);
        uart_->step(clock);
      }
    }
    clock = std::max(clock, t);
  }

  // ------------------------------------------------------------ System

  std::expected<int, std::error_code> open(const std::string& p, int) override {
    // Only the exact configured path exists here; the open flags have no effect.
    if (p != path) return std::unexpected(os_error(ENOENT));
    const int fd = next_fd_++;
    // Every open starts with its own client state, so an address bound on one descriptor does not
    // show on another.
    files[fd] = I2cClient{};
    return fd;
  }

  void close(int fd) override {
    // Locks belong to the descriptor and go with it; otherwise a closed number would block the
    // lock for good, since numbers are not used again.
    for (auto& holder : lock_holders_) {
      if (holder == fd) holder.reset();
    }
    files.erase(fd);
  }

  std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> buffer,
                                                   std::chrono::milliseconds timeout) override {
    const auto it = files.find(fd);
    if (it == files.end()) return std::unexpected(os_error(EBADF));
    if (bus) {
      // A read(2) on i2c-dev is one read message to the bound address.
      std::vector<I2cMessage> m{{it->second.address(), I2C_M_RD, Bytes(buffer.size())}};
      if (const int e = transfer(m); e != 0) return std::unexpected(os_error(e));
      std::copy(m[0].data.begin(), m[0].data.end(), buffer.begin());
      return buffer.size();
    }
    // The wait jumps from one event to the next instead of polling. With the clock at 0 ms and a
    // 10 ms timeout, a byte arriving at 4 ms ends the wait at 4 ms; if nothing happens before 12
    // ms, the clock stops at 10 ms and the read times out.
    const Time deadline = clock + timeout;
    advance_to(clock);
    while (!uart_->readable(clock)) {
      std::optional<Time> next = uart_->next_event();
      // Line work and bytes reaching the host are separate sources of progress, so the earlier of
      // the two decides the next stop.
      if (const auto arrival = uart_->next_arrival(); arrival && (!next || *arrival < *next)) {
        next = arrival;
      }
      // Something due exactly at the deadline still counts. On a timeout the whole wait is charged
      // to the clock, as a blocking read would cost it.
      if (!next || *next > deadline) {
        advance_to(deadline);
        return std::unexpected(std::make_error_code(std::errc::timed_out));
      }
      advance_to(*next);
    }
    return uart_->take(buffer, clock);
  }

  std::expected<std::size_t, std::error_code> write(int fd,
                                                    std::span<const std::uint8_t> bytes) override {
    const auto it = files.find(fd);
    if (it == files.end()) return std::unexpected(os_error(EBADF));
    if (bus) {
      std::vector<I2cMessage> m{{it->second.address(), 0, Bytes(bytes.begin(), bytes.end())}};
      if (const int e = transfer(m); e != 0) return std::unexpected(os_error(e));
      return bytes.size();
    }
    advance_to(clock);
    // Queues the bytes and returns at the same clock time; a caller who needs them sent must use
    // drain_output.
    uart_->write(bytes, clock);
    return bytes.size();
  }

  std::expected<int, std::error_code> ioctl(int fd, unsigned long request,
                                            unsigned long arg) override {
    const auto it = files.find(fd);
    if (it == files.end()) return std::unexpected(os_error(EBADF));
    // The serial line has no ioctls here; its settings go through set_baud and its neighbours.
    if (!bus) return std::unexpected(os_error(ENOTTY));
    I2cClient& client = it->second;
    int error = 0;
    switch (request) {
      case I2C_FUNCS:
        *reinterpret_cast<unsigned long*>(arg) = I2cClient::functionality(tenbit_capable_);
        break;
      case I2C_TENBIT:
        error = client.set_tenbit(arg);
        break;
      case I2C_SLAVE:
      case I2C_SLAVE_FORCE:
        error = client.bind(arg);
        break;
      case I2C_RDWR:
        // Success returns the number of messages, not 0 as the other requests do.
        return rdwr(reinterpret_cast<const i2c_rdwr_ioctl_data*>(arg));
      default:
        error = ENOTTY;
    }
    if (error != 0) return std::unexpected(os_error(error));
    return 0;
  }

  // Only the speed is modelled, so configuring the port comes down to setting it.
  std::expected<void, std::error_code> configure_serial(int fd, std::uint32_t baud) override {
    return set_baud(fd, baud);
  }

  std::expected<void, std::error_code> set_baud(int fd, std::uint32_t baud) override {
    if (auto f = serial(fd); !f) return std::unexpected(f.error());
    if (baud != line_baud && baud != wake_baud) return std::unexpected(os_error(EINVAL));
    // Bytes already on the line keep their speed; those still in the port take the new one.
    advance_to(clock);
    uart_->baud = baud;
    return {};
  }

  // Moves the clock until the last byte has left the port. The loop relies on the line having a
  // next event for as long as it is sending.
  std::expected<void, std::error_code> drain_output(int fd) override {
    if (auto f = serial(fd); !f) return std::unexpected(f.error());
    while (uart_->sending()) advance_to(*uart_->next_event());
    return {};
  }

  std::expected<void, std::error_code> discard_input(int fd) override {
    if (auto f = serial(fd); !f) return std::unexpected(f.error());
    // Catches up first, so that what was due by now is handled before the input is dropped.
    advance_to(clock);
    uart_->discard_input(clock);
    return {};
  }

  // A negative duration counts as zero, and the configured lateness is added to every sleep: 100
  // us with an oversleep of 50 us moves the clock by 150 us, and a sleep of zero still costs 50
  // us.
  void sleep(std::chrono::microseconds duration) override {
    advance_to(clock + std::max(duration, Micros(0)) + oversleep_);
  }

  std::chrono::steady_clock::time_point now() override { return clock; }

  // Two descriptors compete even within one process. The holder may ask again and gets true, but
  // nothing is counted, so a single unlock frees the lock.
  std::expected<bool, std::error_code> try_lock(int fd, AdvisoryLock which) override {
    if (!files.contains(fd)) return std::unexpected(os_error(EBADF));
    auto& holder = lock_holders_[static_cast<std::size_t>(which)];
    if (holder && *holder != fd) return false;
    holder = fd;
    return true;
  }

  void unlock(int fd, AdvisoryLock which) override {
    auto& holder = lock_holders_[static_cast<std::size_t>(which)];
    if (holder == fd) holder.reset();
  }

 private:
  using Bytes = std::vector<std::uint8_t>;

  // Once this passes, uart_ is set, because the constructor makes it whenever there is no bus. The
  // serial calls dereference it on that ground.
  std::expected<void, std::error_code> serial(int fd) const {
    if (!files.contains(fd)) return std::unexpected(os_error(EBADF));
    if (bus) return std::unexpected(os_error(ENOTTY));  // an adapter is no terminal
    return {};
  }

  // A transfer takes no simulated time; the clock reads the same before and after it.
  int transfer(std::vector<I2cMessage>& messages) {
    advance_to(clock);
    return bus->transfer(messages);
  }

  // The messages are in this process: copied in, carried out, and what was read copied back.
  std::expected<int, std::error_code> rdwr(const i2c_rdwr_ioctl_data* data) {
    if (data == nullptr) return std::unexpected(os_error(EFAULT));
    // Must come before the span below, which trusts the pointer and the count.
    if (const int e = I2cClient::check_transfer(data->msgs, data->nmsgs); e != 0) {
      return std::unexpected(os_error(e));
    }
    const std::span<i2c_msg> raw(data->msgs, data->nmsgs);
    std::vector<I2cMessage> messages;
    for (const i2c_msg& m : raw) {
      // Every message is checked and copied before the bus sees the first, so one bad length fails
      // the call with nothing sent.
      if (const int e = I2cClient::check_message(m.len); e != 0)
        return std::unexpected(os_error(e));
      messages.push_back({m.addr, m.flags, Bytes(m.len)});
      if ((m.flags & I2C_M_RD) == 0) std::copy_n(m.buf, m.len, messages.back().data.begin());
    }
    // On failure the caller's read buffers stay as they were.
    if (const int e = transfer(messages); e != 0) return std::unexpected(os_error(e));
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if ((raw[i].flags & I2C_M_RD) != 0)
        std::copy_n(messages[i].data.begin(), raw[i].len, raw[i].buf);
    }
    // The count covers writes and reads alike: a one-byte write followed by a 16-byte read returns
    // 2.
    return static_cast<int>(raw.size());
  }

  Micros oversleep_;
  bool tenbit_capable_;
  Botan::ChaCha_RNG rng_;
  // Declared before uart_, which is built on it, so that it is also destroyed after it.
  std::optional<SwiWire> wire_;
  std::optional<UartLine> uart_;
  // Counts up and never goes back, so a closed descriptor gives EBADF instead of reaching a later
  // open.
  int next_fd_ = 3;
  // Indexed by the value of AdvisoryLock, which must therefore stay below 2.
  std::array<std::optional<int>, 2> lock_holders_;
};

// ---------------------------------------------------------------- the handle

std::shared_ptr<secure_element::System> SimulatedSystem::system() const {
  // Shares ownership, so the host code may keep the system after the handle is gone.
  return os_;
}
const std::string& SimulatedSystem::path() const {
  return os_->path;
}
Chip& SimulatedSystem::chip() const {
  return *os_->chip;
}
SerialLine& SimulatedSystem::line() const {
  return os_->line;
}
Time SimulatedSystem::clock() const {
  return os_->clock;
}
// Passes time without the oversleep that a host's own sleep pays.
void SimulatedSystem::advance(Micros duration) const {
  os_->advance_to(os_->clock + duration);
}
const std::vector<SimulatedSystem::Heard>& SimulatedSystem::heard() const {
  return os_->heard;
}
std::size_t SimulatedSystem::open_files() const {
  return os_->files.size();
}

std::vector<std::vector<std::uint8_t>> SimulatedSystem::commands() const {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& h : os_->heard) {
    // Packets that the chip ignored are left out; heard() still has them.
    if (h.event.kind == LinkEvent::Kind::Command && h.event.taken) out.push_back(h.event.bytes);
  }
  return out;
}

// One letter for each sleep or idle in the order heard, so an idle followed by a sleep gives "is".
std::string SimulatedSystem::power_words() const {
  std::string out;
  for (const auto& h : os_->heard) {
    if (h.event.kind == LinkEvent::Kind::Sleep) out += 's';
    if (h.event.kind == LinkEvent::Kind::Idle) out += 'i';
  }
  return out;
}

const std::vector<I2cTransfer>& SimulatedSystem::i2c_log() const {
  // Static, so that the reference returned for a serial system stays valid.
  static const std::vector<I2cTransfer> none;
  return os_->bus ? os_->bus->log() : none;
}

const RegisterFile* SimulatedSystem::plain_device(std::uint16_t address) const {
  return os_->bus ? os_->bus->plain_device(address) : nullptr;
}

// ---------------------------------------------------------------- the builder

SimulatedSystem::Builder::Builder(std::string path, bool i2c) {
  config_.path = std::move(path);
  config_.i2c = i2c;
}

SimulatedSystem::Builder SimulatedSystem::i2c(std::string path) {
  return {std::move(path), true};
}
SimulatedSystem::Builder SimulatedSystem::swi(std::string path) {
  return {std::move(path), false};
}

SimulatedSystem::Builder& SimulatedSystem::Builder::eeprom(Eeprom eeprom) {
  config_.eeprom = std::move(eeprom);
  return *this;
}
SimulatedSystem::Builder& SimulatedSystem::Builder::settings(Settings settings) {
  config_.settings = settings;
  return *this;
}
SimulatedSystem::Builder& SimulatedSystem::Builder::faults(Faults faults) {
  config_.faults = std::move(faults);
  return *this;
}
SimulatedSystem::Builder& SimulatedSystem::Builder::seed(std::uint8_t seed) {
  config_.seed = seed;
  return *this;
}
SimulatedSystem::Builder& SimulatedSystem::Builder::line(SerialLine line) {
  config_.line = line;
  return *this;
}
SimulatedSystem::Builder& SimulatedSystem::Builder::oversleep(Micros extra) {
  config_.oversleep = extra;
  return *this;
}
SimulatedSystem::Builder& SimulatedSystem::Builder::tenbit_capable(bool capable) {
  config_.tenbit_capable = capable;
  return *this;
}
SimulatedSystem::Builder& SimulatedSystem::Builder::log(
    std::function<void(const std::string&)> sink) {
  config_.log = std::move(sink);
  return *this;
}

// Can be called repeatedly to add devices; a serial system does not look at them.
SimulatedSystem::Builder& SimulatedSystem::Builder::plain_device(std::uint16_t address) {
  config_.plain_devices.push_back(address);
  return *this;
}

SimulatedSystem SimulatedSystem::Builder::build() {
  // The constructor moves out of its own copy of the configuration, so the builder keeps its
  // values and can build again.
  return SimulatedSystem(std::make_shared<Os>(config_));
}

}  // namespace ecc608_sim
