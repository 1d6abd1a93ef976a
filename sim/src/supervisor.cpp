#include "ecc608_sim/supervisor.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "seccomp.hpp"

namespace ecc608_sim {

namespace {

using seccomp::fd_target;
using seccomp::read_memory;
using seccomp::read_path;
using seccomp::write_memory;

// The kernel's struct termios as the TCGETS/TCSETS ioctls carry it.
struct KernelTermios {
  std::uint32_t iflag, oflag, cflag, lflag;
  std::uint8_t line;
  std::uint8_t cc[19];
};
static_assert(sizeof(KernelTermios) == 36);

constexpr std::uint32_t tcgets = 0x5401;
constexpr std::uint32_t tcsets = 0x5402;
constexpr std::uint32_t tcsetsw = 0x5403;
constexpr std::uint32_t tcsetsf = 0x5404;
constexpr std::uint32_t tcflsh = 0x540B;
constexpr std::uint32_t cflag_held = 0x0030 | 0x0100;  // CSIZE | PARENB

class Supervisor {
 public:
  ~Supervisor() {
    for (auto& [number, adapter] : adapters_) {
      if (adapter.shared_fd >= 0) ::close(adapter.shared_fd);
    }
  }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  Supervisor(seccomp::Listener listener, I2cBus* bus, const SupervisorOptions& options)
      : listener_(listener), options_(options) {
    if (bus != nullptr) adapters_[options.bus].bus = bus;
    for (const auto& [number, more] : options.more_buses) adapters_[number].bus = more;
  }

  // Why serving stopped early, if it did.
  const std::optional<Error>& failure() const { return failure_; }

  void serve() {
    listener_.serve([this](const seccomp_notif& req) {
      handle_one(req);
      return !failure_;
    });
  }

 private:
  void respond(const seccomp_notif& req, std::int64_t val, int error, bool cont = false) {
    listener_.respond(req, val, error, cont);
  }

  bool still_valid(const seccomp_notif& req) { return listener_.still_valid(req); }

  void handle_one(const seccomp_notif& req) {
    const int nr = req.data.nr;
    if (nr == SYS_openat) return on_open(req, req.data.args[1], req.data.args[2]);
#ifdef SYS_open
    if (nr == SYS_open) return on_open(req, req.data.args[0], req.data.args[1]);
#endif
    if (nr == SYS_ioctl) return on_ioctl(req);
    if (nr == SYS_write) return on_write(req);
    respond(req, 0, 0, true);
  }

  void on_open(const seccomp_notif& req, std::uint64_t path_addr, std::uint64_t flags) {
    int read_error = 0;
    const auto path = read_path(static_cast<pid_t>(req.pid), path_addr, read_error);
    if (serves_nodes() && !path && read_error == EPERM) return stop_unreadable(req);
    const auto number = path ? bus_of(*path) : std::nullopt;
    if (!number || !still_valid(req)) return respond(req, 0, 0, true);
    if (options_.refused_buses.contains(*number)) return respond(req, 0, EACCES);
    const auto found = adapters_.find(*number);
    if (found == adapters_.end()) return respond(req, 0, 0, true);
    Adapter& adapter = found->second;
    int file = -1;
    if (options_.not_adapter) {
      // A plain node gets a memory file of another name: client_of never claims it.
      file = ::memfd_create("tarnwick-sim-plain-node", MFD_CLOEXEC);
    } else {
      // Every open is a new open file on one shared file, as with a real device node: advisory
      // locks that one process takes on it are seen by every other process we supervise.
      if (adapter.shared_fd < 0) {
        const std::string name = "tarnwick-sim-i2c-" + std::to_string(*number);
        adapter.shared_fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
        if (adapter.shared_fd < 0) return respond(req, 0, ENOMEM);
        struct stat st {};
        ::fstat(adapter.shared_fd, &st);
        adapter.shared_ino = st.st_ino;
      }
      file = ::open(("/proc/self/fd/" + std::to_string(adapter.shared_fd)).c_str(),
                    O_RDWR | O_CLOEXEC);
    }
    if (file < 0) return respond(req, 0, ENOMEM);
    const int target_fd = listener_.add_fd(req, file, (flags & O_CLOEXEC) != 0);
    if (target_fd < 0) {
      respond(req, 0, EIO);
    } else if (!options_.not_adapter) {
      clients_[{static_cast<pid_t>(req.pid), target_fd}] = Client{adapter.bus, I2cClient{}};
    }
    ::close(file);
  }

  // A process that made itself not dumpable (tarnwick does, for its keys) keeps its memory from
  // everyone without CAP_SYS_PTRACE, so we cannot tell which file it opens. Letting the call go
  // on could open a real /dev/i2c-N: the call fails and the process is stopped instead.
  void stop_unreadable(const seccomp_notif& req) {
    const auto pid = static_cast<pid_t>(req.pid);
    failure_ = Error("cannot read the memory of process " + std::to_string(pid) +
                         ", which made itself not dumpable, to see which file it opens (that takes "
                         "root); it was stopped rather than let through to a real /dev/i2c-" +
                         std::to_string(options_.bus) + ": run tarnwick-sim as root",
                     std::strerror(EPERM));
    respond(req, 0, EPERM);
    ::kill(pid, SIGKILL);
  }

  // The simulated client behind a descriptor of the target, or nullptr when it is not ours. Each
  // open gets its own client state (bound address, ten-bit mode), as i2c-dev keeps it per open
  // file; a descriptor that reached the process otherwise starts afresh.
  struct Client {
    I2cBus* bus;
    I2cClient state;
  };
  Client* client_of(pid_t pid, std::uint64_t fd) {
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    struct stat st {};
    if (::stat(link.c_str(), &st) != 0) return nullptr;
    for (auto& [number, adapter] : adapters_) {
      if (adapter.shared_fd < 0 || st.st_ino != adapter.shared_ino) continue;
      auto [it, added] = clients_.try_emplace({pid, static_cast<int>(fd)}, Client{adapter.bus, {}});
      return &it->second;
    }
    return nullptr;
  }

  bool serves_nodes() const { return !adapters_.empty() || !options_.refused_buses.empty(); }

  // The adapter number of "/dev/i2c-<n>" or "<device root>/dev/i2c-<n>", if we serve it.
  std::optional<int> bus_of(const std::string& path) const {
    std::string_view rest = path;
    if (!options_.device_root.empty() && rest.starts_with(options_.device_root)) {
      rest.remove_prefix(options_.device_root.size());
    }
    constexpr std::string_view prefix = "/dev/i2c-";
    if (!rest.starts_with(prefix)) return std::nullopt;
    rest.remove_prefix(prefix.size());
    if (rest.empty() || rest.size() > 6 || rest.find_first_not_of("0123456789") != rest.npos) {
      return std::nullopt;
    }
    const int number = std::stoi(std::string(rest));
    if (!adapters_.contains(number) && !options_.refused_buses.contains(number)) return std::nullopt;
    return number;
  }

  // Counts what the target writes to the pty before the write goes through, so that a later
  // queue clear can wait until the chip has heard every byte of it.
  void on_write(const seccomp_notif& req) {
    const auto pid = static_cast<pid_t>(req.pid);
    if (options_.on_pty_write && fd_target(pid, req.data.args[0]) == options_.pty_slave_path) {
      options_.on_pty_write(static_cast<std::size_t>(req.data.args[2]));
    }
    respond(req, 0, 0, true);
  }

  void on_termios(const seccomp_notif& req, pid_t pid, std::uint32_t request, std::uint64_t arg) {
    KernelTermios t{};
    if (request == tcgets) {
      if (::ioctl(options_.pty_slave_fd, tcgets, &t) != 0) return respond(req, 0, errno);
      t.cflag = (t.cflag & ~cflag_held) | held_cflag_;
      if (!write_memory(pid, arg, &t, sizeof t)) return respond(req, 0, EFAULT);
      return respond(req, 0, 0);
    }
    if (!read_memory(pid, arg, &t, sizeof t)) return respond(req, 0, EFAULT);
    // The new settings apply to what comes after: the bytes already written went at the old speed.
    if (options_.until_chip_heard) options_.until_chip_heard();
    const std::uint32_t wanted = t.cflag & cflag_held;
    if (::ioctl(options_.pty_slave_fd, request, &t) != 0) return respond(req, 0, errno);
    held_cflag_ = wanted;
    respond(req, 0, 0);
  }

  // A UART has put every byte written to it on the line within microseconds, so a host's queue
  // clear can only drop what the host has not read yet. On a pty the bytes it wrote may still be
  // on their way to the chip's side, and clearing its output queue would lose them (a wake byte,
  // under load): only its input is cleared, once the chip has answered what it was sent.
  void on_flush(const seccomp_notif& req, std::uint64_t queue) {
    constexpr std::uint64_t input = 0, output = 1, both = 2;  // TCIFLUSH, TCOFLUSH, TCIOFLUSH
    if (queue != input && queue != output && queue != both) return respond(req, 0, EINVAL);
    if (options_.until_chip_heard) options_.until_chip_heard();
    if (queue != output && ::ioctl(options_.pty_slave_fd, tcflsh, input) != 0) {
      return respond(req, 0, errno);
    }
    respond(req, 0, 0);
  }

  void on_ioctl(const seccomp_notif& req) {
    const auto pid = static_cast<pid_t>(req.pid);
    const auto request = static_cast<std::uint32_t>(req.data.args[1]);
    if (options_.pty_slave_fd >= 0 &&
        (request == tcgets || request == tcsets || request == tcsetsw || request == tcsetsf) &&
        fd_target(pid, req.data.args[0]) == options_.pty_slave_path) {
      return on_termios(req, pid, request, req.data.args[2]);
    }
    if (options_.pty_slave_fd >= 0 && request == tcflsh &&
        fd_target(pid, req.data.args[0]) == options_.pty_slave_path) {
      return on_flush(req, req.data.args[2]);
    }
    if (adapters_.empty()) return respond(req, 0, 0, true);
    Client* found = client_of(pid, req.data.args[0]);
    if (found == nullptr) return respond(req, 0, 0, true);
    I2cClient* client = &found->state;
    const std::uint64_t arg = req.data.args[2];
    switch (request) {
      case I2C_FUNCS: {
        const unsigned long funcs = I2cClient::functionality(options_.tenbit_capable);
        if (!write_memory(pid, arg, &funcs, sizeof funcs)) return respond(req, 0, EFAULT);
        return respond(req, 0, 0);
      }
      case I2C_TENBIT: return respond(req, 0, client->set_tenbit(arg));
      case I2C_SLAVE:
      case I2C_SLAVE_FORCE: return respond(req, 0, client->bind(arg));
      case I2C_RDWR: return on_rdwr(req, pid, arg, *found->bus);
      default: return respond(req, 0, ENOTTY);
    }
  }

  // Copies what the reads received into the target's buffers and completes its ioctl.
  void answer_transfer(const seccomp_notif& req, pid_t pid, const std::vector<i2c_msg>& raw,
                       const std::vector<I2cMessage>& messages, int error) {
    if (error != 0) return respond(req, 0, error);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if ((raw[i].flags & I2C_M_RD) && raw[i].len > 0 &&
          !write_memory(pid, reinterpret_cast<std::uint64_t>(raw[i].buf), messages[i].data.data(),
                        raw[i].len)) {
        return respond(req, 0, EFAULT);
      }
    }
    respond(req, static_cast<std::int64_t>(raw.size()), 0);
  }

  void on_rdwr(const seccomp_notif& req, pid_t pid, std::uint64_t arg, I2cBus& bus) {
    i2c_rdwr_ioctl_data data{};
    if (!read_memory(pid, arg, &data, sizeof data)) return respond(req, 0, EFAULT);
    if (const int e = I2cClient::check_transfer(data.msgs, data.nmsgs); e != 0) {
      return respond(req, 0, e);
    }
    if (options_.bus_error) return respond(req, 0, EIO);
    std::vector<i2c_msg> raw(data.nmsgs);
    if (!read_memory(pid, reinterpret_cast<std::uint64_t>(data.msgs), raw.data(),
                     raw.size() * sizeof(i2c_msg))) {
      return respond(req, 0, EFAULT);
    }
    std::vector<I2cMessage> messages;
    for (const auto& m : raw) {
      if (const int e = I2cClient::check_message(m.len); e != 0) return respond(req, 0, e);
      I2cMessage msg{m.addr, m.flags, std::vector<std::uint8_t>(m.len)};
      if (!(m.flags & I2C_M_RD) && m.len > 0 &&
          !read_memory(pid, reinterpret_cast<std::uint64_t>(m.buf), msg.data.data(), m.len)) {
        return respond(req, 0, EFAULT);
      }
      messages.push_back(std::move(msg));
    }
    if (!still_valid(req)) return;
    const int error = bus.transfer(messages);
    answer_transfer(req, pid, raw, messages, error);
    // Persisting the chip runs after the host has its answer, while it waits out the execution
    // time, as the real chip's EEPROM write does; otherwise every write would look slower than it is.
    if (options_.after_transfer) options_.after_transfer();
  }

  // One adapter's node: the one file behind every open of it.
  struct Adapter {
    I2cBus* bus = nullptr;
    int shared_fd = -1;
    ino_t shared_ino = 0;
  };

  seccomp::Listener listener_;
  std::uint32_t held_cflag_ = 0x0030;  // CS8, no parity
  const SupervisorOptions& options_;
  std::map<int, Adapter> adapters_;
  std::map<std::pair<pid_t, int>, Client> clients_;
  std::optional<Error> failure_;
};

}  // namespace

std::expected<int, Error> run_supervised(const std::vector<std::string>& argv, I2cBus* bus,
                                         const SupervisorOptions& options) {
  const bool trap_writes = options.pty_slave_fd >= 0 && static_cast<bool>(options.on_pty_write);
  return seccomp::run_trapped(argv, trap_writes, options.before_serving,
                              [&](const seccomp::Listener& listener) {
                                Supervisor supervisor(listener, bus, options);
                                supervisor.serve();
                                return supervisor.failure();
                              });
}

}  // namespace ecc608_sim
