/*
 * Carries marshalled TPM commands to a kernel device node or a simulator's socket and brings back
 * parsed responses. Once open_node or connect_socket has made the Transport, exchange loops over
 * send, receive and parse_response until the answer is no wait code or the deadline is too near.
 * lock holds off clients that take the same lock, and may drop and remake a socket's connection
 * meanwhile. Time and I/O go through System, and failures come back as Error values.
 */
#include "tpm/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <trace/trace.hpp>

namespace tpm {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long to wait before asking a TPM again that answered RETRY, YIELDED or TESTING: short at
// first (RETRY usually clears at once), longer while it tests itself.
constexpr milliseconds first_pause{10};
// Pauses double from 10 ms and stop here: 10, 20, 40, 80, 160, then 250 instead of 320.
constexpr milliseconds longest_pause{250};
constexpr milliseconds lock_poll{20};

// Reads the big-endian size at bytes 2 to 5, behind the two-byte tag; the caller must have
// received those bytes already. The first byte becomes a uint32_t before its shift, since an int
// shifted by 24 could run into the sign bit.
std::uint32_t size_field(std::span<const std::uint8_t> header) {
  return std::uint32_t{header[2]} << 24 | std::uint32_t{header[3]} << 16 |
         std::uint32_t{header[4]} << 8 | header[5];
}

}  // namespace

Result<Transport> Transport::open_node(const std::string& path, std::shared_ptr<System> system) {
  auto fd = system->open_node(path);
  if (!fd) return std::unexpected(Error(SystemFailure{"open", path, fd.error()}));
  trace::line("tpm", "open {} (fd {})", path, *fd);
  Fd owned(system, *fd);
  // A regular file named like a node would take the command as data.
  auto device = system->is_character_device(*fd);
  if (!device) return std::unexpected(Error(SystemFailure{"open", path, device.error()}));
  if (!*device) return std::unexpected(Error(NotADevice{path}));
  return Transport(path, std::move(system), std::move(owned), true);
}

Result<Transport> Transport::connect_socket(const std::string& path,
                                            std::shared_ptr<System> system, milliseconds wait) {
  auto fd = connect_within(path, system, wait);
  if (!fd) return std::unexpected(fd.error());
  return Transport(path, std::move(system), std::move(*fd), false);
}

// Retries only while the connection queue is full. The last pause is cut to the time left, so one
// more try falls on the limit: with a wait of 100 ms and instant refusals, tries come at 0, 10,
// 30, 70 and 100 ms, then ConnectionsFull.
Result<Fd> Transport::connect_within(const std::string& path,
                                     const std::shared_ptr<System>& system, milliseconds wait) {
  const auto give_up = system->now() + wait;
  milliseconds pause = first_pause;
  while (true) {
    auto fd = system->connect_socket(path);
    if (fd) {
      trace::line("tpm", "connect {} (fd {})", path, *fd);
      return Fd(system, *fd);
    }
    if (fd.error() != std::errc::resource_unavailable_try_again)
      return std::unexpected(Error(SystemFailure{"connect", path, fd.error()}));
    // Another client holds the simulator's one connection and the queue behind it is full;
    // a place in the queue opens when that client is done.
    const auto left = std::chrono::duration_cast<milliseconds>(give_up - system->now());
    if (left.count() <= 0) return std::unexpected(Error(ConnectionsFull{path, wait}));
    trace::line("tpm", "connect {}: the queue is full; again in {} ms", path,
                std::min(pause, left).count());
    system->sleep(std::min(pause, left));
    pause = std::min(pause * 2, longest_pause);
  }
}

// Judges by the last path component: "/dev/tpmrm0" matches, "/dev/tpm0" does not. Without a slash,
// rfind gives npos, npos + 1 wraps to 0 and the whole path is the name. A socket gives false
// whatever it is called.
bool Transport::resource_managed() const {
  const auto name = path_.substr(path_.rfind('/') + 1);
  return kernel_node_ && name.starts_with("tpmrm");
}

// A refusal by the TPM is still a successful exchange, so callers must look at the response's code
// themselves.
Result<Response> Transport::exchange(const Command& command, steady_clock::time_point deadline) {
  if (kernel_node_ && command.code == cc::startup)
    return std::unexpected(Error(NotAllowed{"a kernel TPM node is started by the firmware and "
                                            "kernel; TPM2_Startup is not sent to it"}));
  milliseconds pause = first_pause;
  std::uint32_t last_code = 0;
  while (true) {
    if (auto sent = send(command); !sent) return std::unexpected(sent.error());
    auto bytes = receive(command, deadline);
    if (!bytes) {
      // receive knows nothing of earlier rounds and reports code 0. Filling in the last wait code
      // tells a TPM that kept postponing from one that was silent throughout.
      if (const auto* none = std::get_if<NoResponse>(&bytes.error().value());
          none && last_code != 0) {
        NoResponse with_code = *none;
        with_code.last_code = last_code;
        return std::unexpected(Error(with_code));
      }
      return std::unexpected(bytes.error());
    }
    auto response = parse_response(command, *bytes);
    if (!response) return response;
    const auto code = ResponseCode::decode(response->code);
    if (!code.retry_later()) return response;
    last_code = response->code;
    const auto now = system_->now();
    // Gives up now if the next pause would reach the deadline. With 100 ms to go and instant RETRY
    // answers, the command is sent at 0, 10, 30 and 70 ms; 70 + 80 is past 100, so NoResponse
    // comes at 70.
    if (now + pause >= deadline)
      return std::unexpected(Error(NoResponse{path_, command.code, last_code}));
    trace::line("tpm", "{} answered {}; again in {} ms", command_name(command.code),
                code.name(), pause.count());
    system_->sleep(pause);
    pause = std::min(pause * 2, longest_pause);
  }
}

Result<void> Transport::send(const Command& command) {
  trace::line("tpm", "> {} {}", command_name(command.code), trace::Hex{command.bytes});
  std::span<const std::uint8_t> rest = command.bytes;
  while (!rest.empty()) {
    auto written = system_->write(fd_.get(), rest);
    if (!written) return std::unexpected(Error(SystemFailure{"write", path_, written.error()}));
    // Zero bytes without an error would leave rest unchanged and the loop endless, so it is
    // reported as an I/O error.
    if (*written == 0)
      return std::unexpected(Error(SystemFailure{"write", path_,
                                                 std::make_error_code(std::errc::io_error)}));
    rest = rest.subspan(std::min(*written, rest.size()));
  }
  return {};
}

Result<Botan::secure_vector<std::uint8_t>> Transport::receive(const Command& command,
                                                              steady_clock::time_point deadline) {
  // A kernel node hands the whole response to one read; a socket may split it. Either way the
  // header's size says when it is complete, and a byte more is a fault.
  Botan::secure_vector<std::uint8_t> buffer(max_message_size);
  std::size_t got = 0;
  std::size_t expected = header_size;
  while (got < expected) {
    // Recomputed for each read, so a response in many pieces shares one deadline. The cast drops
    // fractions: less than a millisecond left counts as none.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - system_->now());
    if (left.count() <= 0) return std::unexpected(Error(NoResponse{path_, command.code, 0}));
    auto n = system_->read(fd_.get(), std::span(buffer).subspan(got), left);
    if (!n) {
      if (n.error() == std::errc::timed_out)
        return std::unexpected(Error(NoResponse{path_, command.code, 0}));
      return std::unexpected(Error(SystemFailure{"read", path_, n.error()}));
    }
    if (*n == 0) return std::unexpected(Error(ConnectionClosed{path_}));
    got += *n;
    // Raises expected from the header's 10 bytes to the full size. A header saying 170 keeps the
    // loop going for 160 more bytes; one saying 10 ends it. The upper limit keeps the loop inside
    // the buffer.
    if (got >= header_size && expected == header_size) {
      const std::uint32_t size = size_field(buffer);
      if (size < header_size || size > max_message_size)
        return std::unexpected(Error(Malformed{
            command.code, fmt::format("the header says {} bytes, outside 10 to {}", size,
                                      max_message_size)}));
      expected = size;
    }
  }
  if (got > expected)
    return std::unexpected(Error(Malformed{
        command.code, fmt::format("the header says {} bytes, {} arrived", expected, got)}));
  buffer.resize(got);
  if (trace::withheld())
    trace::line("tpm", "< {} bytes (withheld)", got);
  else
    trace::line("tpm", "< {}", trace::Hex{buffer});
  return buffer;
}

// A kernel node is locked through its own descriptor. A socket uses a separate lock file beside
// it, so that the connection can be closed without touching the lock.
Result<SequenceLock> Transport::lock(milliseconds wait) {
  Fd lock_file;
  int fd = fd_.get();
  std::string what = path_;
  if (!kernel_node_) {
    what = path_ + ".lock";
    auto opened = system_->open_lock_file(what);
    if (!opened) return std::unexpected(Error(SystemFailure{"open lock", what, opened.error()}));
    lock_file = Fd(system_, *opened);
    fd = *opened;
  }
  const auto give_up = system_->now() + wait;
  while (true) {
    auto taken = system_->try_lock(fd);
    if (!taken) return std::unexpected(Error(SystemFailure{"lock", what, taken.error()}));
    // The lock is tried before the time is checked, so a wait of zero still gets one try. With 50
    // ms, tries come at 0, 20, 40 and 60 ms, and the last one ends in LockHeld.
    if (*taken || system_->now() >= give_up) {
      // The wait may have closed the connection, so it is restored even when the lock was not
      // obtained: after LockHeld the Transport is still connected.
      if (auto connected = reconnect(); !connected) return std::unexpected(connected.error());
      if (!*taken) return std::unexpected(Error(LockHeld{what}));
      return SequenceLock(system_, fd, std::move(lock_file));
    }
    // A simulator serves one connection at a time: the holder of the lock may be waiting behind
    // this connection for its own answers, so it is let go while the lock is waited for.
    if (!kernel_node_ && fd_.is_open()) {
      trace::line("tpm", "{} is held elsewhere: closing the connection while waiting", what);
      fd_.reset();
    }
    system_->sleep(lock_poll);
  }
}

Result<void> Transport::reconnect() {
  if (fd_.is_open()) return {};
  auto fd = connect_within(path_, system_, connect_wait);
  if (!fd) return std::unexpected(fd.error());
  fd_ = std::move(*fd);
  return {};
}

}  // namespace tpm
