#include "run.hpp"

#include <botan/chacha_rng.h>
#include <botan/system_rng.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ecc608_sim/chip.hpp"
#include "ecc608_sim/eeprom.hpp"
#include "ecc608_sim/hardware_priority.hpp"
#include "ecc608_sim/supervisor.hpp"
#include "ecc608_sim/swi_link.hpp"

namespace tarnwick_sim {

using namespace ecc608_sim;

namespace {

std::string text_of(const Error& e) {
  const auto causes = e.causes();
  return e.message() + (causes.empty() ? "" : ": " + causes.front());
}

// The chip with everything a run needs around it: generator, state file, log.
class Session {
 public:
  explicit Session(const Options& o) : options_(o) {
    if (o.seed) {
      Botan::secure_vector<std::uint8_t> seed(32, 0);
      for (int i = 0; i < 8; ++i) seed[i] = static_cast<std::uint8_t>(*o.seed >> (8 * i));
      rng_ = std::make_unique<Botan::ChaCha_RNG>(seed);
    } else {
      rng_ = std::make_unique<Botan::System_RNG>();
    }
    if (!o.state.empty()) {
      auto lock = StateLock::acquire(o.state);
      if (!lock) throw Fail{text_of(lock.error())};
      state_lock_.emplace(std::move(*lock));
    }
    Eeprom eeprom;
    if (!o.state.empty() && std::filesystem::exists(o.state)) {
      auto loaded = load_eeprom(o.state);
      if (!loaded) throw Fail{loaded.error().message()};
      eeprom = *loaded;
    } else {
      auto serial = parse_hex(o.serial);
      if (!serial || serial->size() != 9) throw Fail{"--serial wants 9 bytes of hex"};
      auto rev = parse_hex(o.revision);
      if (!rev || rev->size() != 4) throw Fail{"--revision wants 4 bytes of hex"};
      eeprom = blank_eeprom(std::span<const std::uint8_t, 9>(serial->data(), 9),
                            std::span<const std::uint8_t, 4>(rev->data(), 4), o.link == "i2c");
      if (o.address) eeprom.config[16] = static_cast<std::uint8_t>(*o.address << 1);
    }
    if (!o.log.empty()) {
      log_.open(o.log, std::ios::app);
      if (!log_) throw Fail{"cannot open log file " + o.log};
    }
    chip_ = std::make_unique<Chip>(std::move(eeprom), build_settings(o), build_faults(o), *rng_);
    saved_generation_ = chip_->eeprom_generation();
    if (!o.state.empty()) save();  // a fresh chip gets its file at once
  }

  Chip& chip() { return *chip_; }
  Botan::RandomNumberGenerator& rng() { return *rng_; }

  void log(const std::string& line) {
    if (!log_) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
    log_ << us / 1000 << "." << std::setw(3) << std::setfill('0') << us % 1000 << " ms " << line << "\n";
    log_.flush();
  }

  std::function<void(const std::string&)> logger() {
    if (options_.log.empty()) return {};
    return [this](const std::string& line) { log(line); };
  }

  void save_if_changed() {
    if (options_.state.empty() || chip_->eeprom_generation() == saved_generation_) return;
    save();
  }

 private:
  void save() {
    auto r = save_eeprom(chip_->eeprom(), options_.state);
    if (!r) std::cerr << "tarnwick-sim: " << r.error().message() << ": " << r.error().causes().front() << "\n";
    saved_generation_ = chip_->eeprom_generation();
  }

  const Options& options_;
  std::optional<StateLock> state_lock_;  // held from before the load until after the last save
  std::unique_ptr<Botan::RandomNumberGenerator> rng_;
  std::unique_ptr<Chip> chip_;
  std::ofstream log_;
  std::uint64_t saved_generation_ = 0;
  Time start_ = Clock::now();
};

constexpr std::string_view link_prefix = "ttySIM";

std::string default_tty_link() { return "/dev/" + std::string(link_prefix) + std::to_string(::getpid()); }

// A simulator that was killed left its ttySIM<pid> link behind, pointing at a pseudo-terminal that
// is gone or, by now, someone else's. Removes such links beside `link_path` whose process no
// longer runs (and one named after this process, which has not made its own yet), saying so.
void remove_stale_links(const std::filesystem::path& link_path) {
  std::error_code ec;
  const auto dir = link_path.has_parent_path() ? link_path.parent_path() : std::filesystem::path(".");
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(link_prefix) || name.size() == link_prefix.size() || name.size() > 16 ||
        name.find_first_not_of("0123456789", link_prefix.size()) != std::string::npos ||
        !entry.is_symlink(ec)) {
      continue;
    }
    const long long number = std::stoll(name.substr(link_prefix.size()));
    if (number <= 0 || number > INT_MAX) continue;
    const auto pid = static_cast<pid_t>(number);
    const bool gone = pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
    if ((gone || pid == ::getpid()) && std::filesystem::remove(entry.path(), ec)) {
      std::cerr << "tarnwick-sim: removed " << entry.path().string()
                << ", left by a simulator that is no longer running\n";
    }
  }
}

// `serve` clears away every stale link; `run` only one in its own way, quietly, since its
// standard error is the command's.
SwiPty open_pty(const Options& o, bool sweep_stale_links) {
  const std::string link = o.tty_link.empty() ? default_tty_link() : o.tty_link;
  if (sweep_stale_links) {
    remove_stale_links(link);
  } else if (std::error_code ec;
             o.tty_link.empty() && std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec))) {
    std::filesystem::remove(link, ec);  // named after this process: a killed one's, pid reused
  }
  auto pty = SwiPty::open(link);
  if (!pty) throw Fail{text_of(pty.error())};
  return std::move(*pty);
}

// Every "{device}" in the command becomes the device URL, every "{tty}" the device's path.
void substitute(std::vector<std::string>& command, const std::string& device, const std::string& tty) {
  for (auto& arg : command) {
    for (auto pos = arg.find("{device}"); pos != std::string::npos; pos = arg.find("{device}", pos)) {
      arg.replace(pos, 8, device);
      pos += device.size();
    }
    for (auto pos = arg.find("{tty}"); pos != std::string::npos; pos = arg.find("{tty}", pos)) {
      arg.replace(pos, 5, tty);
      pos += tty.size();
    }
  }
}

// The chip's side of the single-wire line, optionally refusing wakes sent at the wrong speed.
SwiWire make_wire(const Options& o, Session& session, const SwiPty& pty) {
  return SwiWire(session.chip(),
                 o.check_wake_baud ? std::function<bool()>([&pty] { return pty.at_wake_baud(); })
                                   : std::function<bool()>{},
                 session.logger());
}

// Serves the chip on the pty from a thread of its own, saving the chip after every exchange,
// until the returned thread is stopped. It has its scheduling policy before this returns, so the
// chip answers at that priority from the first byte on.
std::jthread start_swi_server(Session& session, SwiPty& pty, SwiWire& wire) {
  std::latch prioritised(1);
  std::jthread server([&session, &pty, &wire, &prioritised](std::stop_token st) {
    (void)answer_like_hardware();
    prioritised.count_down();
    auto r = pty.serve(wire, st, [&session] { session.save_if_changed(); });
    if (!r) std::cerr << "tarnwick-sim: " << r.error().message() << "\n";
  });
  prioritised.wait();
  return server;
}

// "BUS:ADDRESS" of --chip and --plain-device.
std::pair<int, std::uint16_t> bus_and_address(const std::string& option, const std::string& text) {
  const auto colon = text.find(':');
  try {
    if (colon == std::string::npos) throw std::invalid_argument(text);
    std::size_t used = 0;
    const int bus = std::stoi(text.substr(0, colon), &used);
    if (used != colon || bus < 0) throw std::invalid_argument(text);
    const auto address = std::stoul(text.substr(colon + 1), &used);
    if (used != text.size() - colon - 1 || address < 1 || address > 127) {
      throw std::invalid_argument(text);
    }
    return {bus, static_cast<std::uint16_t>(address)};
  } catch (const std::exception&) {
    throw Fail{option + " wants BUS:ADDRESS, a 7-bit address in decimal, e.g. 2:53: " + text};
  }
}

// A directory that stands in for "/" in the command's search for devices (the test-only
// TARNWICK_DEVICE_ROOT): its dev/ holds an empty file for each adapter of the run, and the
// supervisor opens those paths as the adapters. Removed when dropped.
class DeviceRoot {
 public:
  explicit DeviceRoot(const std::set<int>& buses) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-sim-root.XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw Fail{"cannot make a device root directory"};
    path_ = pattern;
    std::filesystem::create_directory(path_ / "dev");
    for (const int bus : buses) {
      const auto node = path_ / "dev" / ("i2c-" + std::to_string(bus));
      std::ofstream(node).close();
      std::filesystem::permissions(node, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_write);
    }
  }
  DeviceRoot(const DeviceRoot&) = delete;
  DeviceRoot& operator=(const DeviceRoot&) = delete;
  ~DeviceRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace

int run_swi(const Options& o, std::vector<std::string> command) {
  Session session(o);
  // No adapters: a search for I2C buses finds none rather than the host's.
  const DeviceRoot root({});
  ::setenv("TARNWICK_DEVICE_ROOT", root.path().c_str(), 1);
  SwiPty pty = open_pty(o, false);
  substitute(command, pty.device_url(), pty.link_path());
  SwiWire wire = make_wire(o, session, pty);
  std::jthread server = start_swi_server(session, pty, wire);
  // The command runs supervised so that the pty can hold the 7 data bits a UART would.
  ::setenv("TARNWICK_DEVICE", pty.device_url().c_str(), 1);
  SupervisorOptions so;
  so.pty_slave_path = pty.slave_path();
  so.pty_slave_fd = pty.slave_fd();
  // Generous: the wait ends as soon as the chip has heard everything, and only a write that did
  // not go through whole (never seen) would make it last.
  so.until_chip_heard = [&] { pty.wait_until_heard(std::chrono::seconds(5)); };
  so.on_pty_write = [&pty](std::size_t n) { pty.note_written(n); };
  // The supervisor holds the host's queue clears and speed changes for the chip, so it answers
  // at the chip's priority too.
  so.before_serving = [] { (void)answer_like_hardware(); };
  auto supervised = run_supervised(command, nullptr, so);
  answer_like_a_program();
  server.request_stop();
  server.join();
  session.save_if_changed();
  if (!supervised) throw Fail{supervised.error().message()};
  return *supervised;
}

int run_i2c(const Options& o, std::vector<std::string> command) {
  Session session(o);
  const std::string device = "ecc://i2c-" + std::to_string(o.bus);
  substitute(command, device, "/dev/i2c-" + std::to_string(o.bus));
  // The chip's bus, and every other adapter the options name.
  std::map<int, std::unique_ptr<I2cBus>> buses;
  buses[o.bus] = std::make_unique<I2cBus>(session.chip(), session.logger());
  const auto bus_number = [&](int bus) -> I2cBus& {
    auto& slot = buses[bus];
    if (!slot) slot = std::make_unique<I2cBus>(session.logger());
    return *slot;
  };
  std::vector<std::unique_ptr<Chip>> more_chips;
  for (const auto& text : o.more_chips) {
    const auto [bus, address] = bus_and_address("--chip", text);
    if (buses.contains(bus)) throw Fail{"--chip: adapter " + std::to_string(bus) + " has a chip or device already"};
    Eeprom eeprom = blank_eeprom();
    eeprom.config[16] = static_cast<std::uint8_t>(address << 1);
    more_chips.push_back(std::make_unique<Chip>(std::move(eeprom), build_settings(o), Faults{}, session.rng()));
    buses[bus] = std::make_unique<I2cBus>(*more_chips.back(), session.logger());
  }
  for (const auto& text : o.plain_devices) {
    const auto [bus, address] = bus_and_address("--plain-device", text);
    bus_number(bus).add_plain_device(address);
  }
  for (const int bus : o.empty_buses) bus_number(bus);
  std::set<int> nodes(o.refused_buses.begin(), o.refused_buses.end());
  for (const auto& [number, bus] : buses) nodes.insert(number);
  const DeviceRoot root(nodes);

  SupervisorOptions so;
  so.bus = o.bus;
  for (const auto& [number, bus] : buses) {
    if (number != o.bus) so.more_buses[number] = bus.get();
  }
  so.refused_buses.insert(o.refused_buses.begin(), o.refused_buses.end());
  so.device_root = root.path();
  ::setenv("TARNWICK_DEVICE_ROOT", root.path().c_str(), 1);
  so.tenbit_capable = !o.no_tenbit;
  so.not_adapter = o.not_adapter;
  so.bus_error = o.bus_error;
  so.after_transfer = [&] { session.save_if_changed(); };
  so.before_serving = [] { (void)answer_like_hardware(); };  // on I2C the supervisor is the chip
  ::setenv("TARNWICK_DEVICE", device.c_str(), 1);
  auto status = run_supervised(command, &*buses[o.bus], so);
  answer_like_a_program();
  session.save_if_changed();
  if (!status) throw Fail{status.error().message()};
  return *status;
}

int serve(const Options& o) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server thread inherits the mask

  Session session(o);
  SwiPty pty = open_pty(o, true);
  SwiWire wire = make_wire(o, session, pty);
  std::jthread server = start_swi_server(session, pty, wire);
  std::cout << pty.device_url() << std::endl;
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.request_stop();
  server.join();
  session.save_if_changed();
  return 0;
}

}  // namespace tarnwick_sim
