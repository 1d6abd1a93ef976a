/*
 * Runs a command under a seccomp filter that passes chosen system calls to this process to be
 * answered. In run_trapped the child installs the filter, sends the listener descriptor over a
 * socket pair and waits for one byte before it runs the command. The parent acknowledges, serves
 * the calls through a Listener and then collects the child's exit status. A handler settles a call
 * with respond or add_fd, and reaches the caller's memory through the read and write helpers.
 */
#include "seccomp.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace ecc608_sim::seccomp {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t our_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t our_arch = AUDIT_ARCH_AARCH64;
#else
#error "unsupported architecture"
#endif

int install_filter(bool trap_writes) {
  // The architecture is compared first, because the same call number means different calls on
  // different architectures. A match skips the allow and goes on to load the number.
  std::vector<sock_filter> f = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, our_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  std::vector<int> trapped = {SYS_openat, SYS_ioctl};
#ifdef SYS_open
  // Some architectures, aarch64 among them, have openat but no separate open.
  trapped.push_back(SYS_open);
#endif
  if (trap_writes) trapped.push_back(SYS_write);
  for (std::size_t i = 0; i < trapped.size(); ++i) {
    // A jump counts from the next instruction and has to pass the remaining compares and the
    // allow. With four trapped calls the first jumps 4 and the last 1, both landing on the notify,
    // so the two returns below must keep their order.
    const auto to_notify = static_cast<std::uint8_t>(trapped.size() - i);
    f.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(trapped[i]), to_notify, 0));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  // Without this the kernel refuses a filter from an unprivileged process.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

// One byte with room for one descriptor beside it (SCM_RIGHTS). Points into itself: not copied.
struct FdMessage {
  // A real byte has to travel with the descriptor: recv_fd takes a length of 1 as a message, where
  // 0 would mean the other end is closed.
  char byte = 'L';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// The receiver gets its own duplicate; the sender still has to close fd.
bool send_fd(int sock, int fd) {
  FdMessage m;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(sock, &m.msg, 0) == 1;
}

// Gives -1 also when the child exits before sending, since the socket then reports its end.
int recv_fd(int sock) {
  FdMessage m;
  if (::recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// From the filter on, a trapped call would block until the parent serves it. The handshake
// therefore uses sendmsg and read, which are not in the trapped list, and not write. Setup
// failures exit with 126, a command that cannot be run with 127.
[[noreturn]] void run_child(int sock, const std::vector<std::string>& argv, bool trap_writes) {
  const int listener = install_filter(trap_writes);
  if (listener < 0) {
    std::fprintf(stderr, "tarnwick-sim: cannot install the seccomp filter: %s\n",
                 std::strerror(errno));
    ::_exit(126);
  }
  if (!send_fd(sock, listener)) ::_exit(126);
  ::close(listener);
  char ack;
  // If the parent goes away first, read returns 0 and the command is not run.
  if (::read(sock, &ack, 1) != 1) ::_exit(126);
  ::close(sock);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  std::fprintf(stderr, "tarnwick-sim: cannot run %s: %s\n", args[0], std::strerror(errno));
  ::_exit(127);
}

}  // namespace

// A transfer shorter than len counts as a failure, so on true the whole buffer is filled.
bool read_memory(pid_t pid, std::uint64_t addr, void* out, std::size_t len) {
  iovec local{out, len};
  iovec remote{reinterpret_cast<void*>(addr), len};
  return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

bool write_memory(pid_t pid, std::uint64_t addr, const void* in, std::size_t len) {
  iovec local{const_cast<void*>(in), len};
  iovec remote{reinterpret_cast<void*>(addr), len};
  return ::process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

std::optional<std::string> read_path(pid_t pid, std::uint64_t addr, int& error) {
  std::string out;
  const std::uint64_t page = 4096;
  while (out.size() < 4096) {
    // Reads up to the end of the page at most, because a string may end just before unmapped
    // memory. From 0x1FF0 the first chunk is 16 bytes, and later ones are whole pages.
    const std::size_t chunk = static_cast<std::size_t>(page - (addr % page));
    std::vector<char> buf(chunk);
    if (!read_memory(pid, addr, buf.data(), chunk)) {
      error = errno;
      return std::nullopt;
    }
    for (char c : buf) {
      if (c == '\0') return out;
      out.push_back(c);
    }
    addr += chunk;
  }
  return std::nullopt;
}

// Empty when the link cannot be read, for instance because the process or the descriptor is gone.
std::string fd_target(pid_t pid, std::uint64_t fd) {
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[256];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n <= 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

// error is a positive errno value, negated here as the kernel expects. With cont the kernel
// carries out the call itself, and val and error must then both be 0.
void Listener::respond(const seccomp_notif& req, std::int64_t val, int error, bool cont) const {
  seccomp_notif_resp resp{};
  resp.id = req.id;
  resp.val = val;
  resp.error = error == 0 ? 0 : -error;
  resp.flags = cont ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
  ::ioctl(fd_, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

// Ask this after reading the caller's memory and before acting on it: the caller may have died and
// its pid passed to another process. A valid id shows that the call is still waiting.
bool Listener::still_valid(const seccomp_notif& req) const {
  std::uint64_t id = req.id;
  return ::ioctl(fd_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

int Listener::add_fd(const seccomp_notif& req, int file, bool cloexec) const {
  seccomp_notif_addfd add{};
  add.id = req.id;
  // Installs the descriptor and answers the call with its new number in one step, so no respond
  // may follow. The caller of add_fd still owns file.
  add.flags = SECCOMP_ADDFD_FLAG_SEND;
  add.srcfd = static_cast<std::uint32_t>(file);
  add.newfd_flags = cloexec ? O_CLOEXEC : 0;
  return ::ioctl(fd_, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
}

void Listener::serve(const std::function<bool(const seccomp_notif&)>& handle) const {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the hang-up, so a waiting request is still handled when both are reported.
    if (p.revents & POLLIN) {
      // The kernel requires this structure to be zeroed before each receive.
      seccomp_notif req{};
      if (::ioctl(fd_, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;  // the caller died
      if (!handle(req)) return;
    } else if (p.revents & (POLLHUP | POLLERR)) {
      return;  // every supervised process is gone
    }
  }
}

// Gives the command's exit status, or 128 plus the signal number if a signal ended it: 137 for
// SIGKILL. An error from serve takes precedence over that status.
std::expected<int, Error> run_trapped(
    const std::vector<std::string>& argv, bool trap_writes,
    const std::function<void()>& before_serving,
    const std::function<std::optional<Error>(const Listener&)>& serve) {
  if (argv.empty()) return std::unexpected(Error("no command to run"));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    return std::unexpected(errno_error("socketpair"));
  }
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_error("fork"));
  if (pid == 0) {
    ::close(sv[0]);
    run_child(sv[1], argv, trap_writes);
  }
  ::close(sv[1]);
  // Before the acknowledgement: the target runs its command only after it.
  if (before_serving) before_serving();
  // This end can see the child go away because the parent has closed its copy of the child's
  // socket.
  const int listener = recv_fd(sv[0]);
  if (listener >= 0) {
    const char ack = 'A';
    (void)!::write(sv[0], &ack, 1);
  }
  ::close(sv[0]);
  std::optional<Error> failure;
  if (listener >= 0) {
    failure = serve(Listener(listener));
    if (failure) ::kill(pid, SIGKILL);  // the command cannot go on without its chip
    ::close(listener);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_error("waitpid"));
  }
  // Reported after waitpid, so that a child that failed during setup is still reaped.
  if (listener < 0) return std::unexpected(Error("the supervised process could not be set up"));
  if (failure) return std::unexpected(*failure);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace ecc608_sim::seccomp
