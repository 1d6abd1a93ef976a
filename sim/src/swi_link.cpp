/*
 * Plays the chip's end of the single-wire link, in which each bit travels as one serial character.
 * SwiPty::serve takes the host's bytes from a pseudo-terminal and passes them to SwiWire::feed,
 * which echoes them, gathers eight symbols into a byte, and lets flag bytes steer the chip. The
 * echo and any reply go back through the same terminal. Decoding state lives in the wire between
 * calls, so a frame may arrive in pieces. Two counters and a flag let wait_until_heard tell
 * whether everything the host wrote has been dealt with.
 */
#include "ecc608_sim/swi_link.hpp"

#include "hex.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace ecc608_sim {

namespace {

}  // namespace

SwiWire::SwiWire(Chip& chip, std::function<bool()> wake_allowed,
                 std::function<void(const std::string&)> log)
    : chip_(chip), wake_allowed_(std::move(wake_allowed)), log_(std::move(log)) {}

// Eight symbols per byte, lowest bit first: 0x05 becomes 7F 7D 7F 7D 7D 7D 7D 7D.
std::vector<std::uint8_t> SwiWire::chip_symbols(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size() * 8);
  for (std::uint8_t b : bytes) {
    for (int bit = 0; bit < 8; ++bit) out.push_back(((b >> bit) & 1U) ? 0x7F : 0x7D);
  }
  return out;
}

void SwiWire::reset_frame() {
  bits_ = 0;
  nbits_ = 0;
  state_ = State::Flag;
  packet_.clear();
}

std::vector<std::uint8_t> SwiWire::feed(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    out.push_back(b);  // the host's own transmission comes straight back on the joined line
    // Runs after the echo is queued, so a reply follows the flag that asked for it. Eight flag
    // symbols answered with four bytes give 8 + 32 = 40 bytes out.
    on_byte(b, out);
  }
  return out;
}

void SwiWire::on_byte(std::uint8_t symbol, std::vector<std::uint8_t>& out) {
  if (symbol == 0x00) {
    // A wake may come at any point and drops a half-received frame, even when the chip does not
    // take the wake.
    reset_frame();
    if (!wake_allowed_ || wake_allowed_()) {
      chip_.wake();
      // Records whether the chip really is awake afterwards, not merely that it was told to wake.
      tell(LinkEvent::Kind::Wake, chip_.awake());
      if (log_) log_("swi wake");
    } else {
      tell(LinkEvent::Kind::Wake, false);
      if (log_) log_("swi wake ignored: line not at 115200 baud");
    }
    return;
  }
  int bit;
  // The two accepted values of each symbol differ only in the top bit, which does not count in
  // seven-bit characters.
  if (symbol == 0x7D || symbol == 0xFD) {
    bit = 0;
  } else if (symbol == 0x7F || symbol == 0xFF) {
    bit = 1;
  } else {
    reset_frame();
    chip_.sleep();
    if (log_) log_("swi illegal symbol, chip sleeps");
    return;
  }
  // The first symbol lands in bit 0, so the flag 0x77 arrives as 7F 7F 7F 7D 7F 7F 7F 7D.
  bits_ = static_cast<std::uint8_t>(bits_ | bit << nbits_);
  if (++nbits_ < 8) return;
  const std::uint8_t byte = bits_;
  bits_ = 0;
  nbits_ = 0;

  switch (state_) {
    case State::Flag:
      switch (byte) {
        case 0x77: state_ = State::Count; break;
        // The state stays at Flag, so the host can ask again straight away. A chip with nothing to
        // say adds no bytes, and the host sees only its own echo.
        case 0x88: {
          const auto reply = chip_.reply();
          if (reply) {
            const auto symbols = chip_symbols(*reply);
            out.insert(out.end(), symbols.begin(), symbols.end());
          }
          tell(LinkEvent::Kind::Fetch, reply.has_value(), reply.value_or(std::vector<std::uint8_t>{}));
          if (log_) log_(reply ? "swi transmit " + hex(*reply) : "swi transmit: silent");
          break;
        }
        case 0xCC:
          chip_.sleep();
          tell(LinkEvent::Kind::Sleep, true);
          if (log_) log_("swi sleep");
          break;
        case 0xBB:
          chip_.idle();
          tell(LinkEvent::Kind::Idle, true);
          if (log_) log_("swi idle");
          break;
        default: break;  // reserved flags, and the 0xFF some hosts send before a flag
      }
      break;
    case State::Count:
      // The count is part of the packet and counts itself: with a count of 7, six more bytes
      // follow.
      packet_.assign(1, byte);
      // The check in Body first runs with two bytes in the packet, so a count of 0 or 1 would
      // never match and the frame would not end.
      if (byte < 2) {
        take_packet();  // a count that cannot hold a packet ends the frame at once
      } else {
        state_ = State::Body;
      }
      break;
    case State::Body:
      packet_.push_back(byte);
      if (packet_.size() == packet_[0]) take_packet();
      break;
  }
}

void SwiWire::take_packet() {
  const bool taken = chip_.receive(packet_);
  tell(LinkEvent::Kind::Command, taken, packet_);
  if (log_) log_("swi command " + hex(packet_) + (taken ? "" : " (ignored)"));
  // Must stay last, because it clears the packet that the event and the log line read.
  reset_frame();
}

SwiPty::SwiPty(int master, int slave, std::string slave_path, std::string link_path)
    : master_(master), slave_(slave), slave_path_(std::move(slave_path)), link_path_(std::move(link_path)) {}

// The source is left with -1 and an empty path, so its destructor neither closes the descriptors
// nor removes the link now owned here. The path is exchanged because a moved-from string may keep
// its text. The counters sit behind pointers and keep their addresses.
SwiPty::SwiPty(SwiPty&& other) noexcept
    : master_(std::exchange(other.master_, -1)),
      handling_(std::move(other.handling_)),
      written_(std::move(other.written_)),
      heard_(std::move(other.heard_)),
      slave_(std::exchange(other.slave_, -1)),
      slave_path_(std::move(other.slave_path_)),
      link_path_(std::exchange(other.link_path_, {})) {}

SwiPty::~SwiPty() {
  if (!link_path_.empty()) ::unlink(link_path_.c_str());
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

std::expected<SwiPty, Error> SwiPty::open(const std::string& link_path) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::unexpected(errno_error("cannot open a pseudo-terminal"));
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    // The error is taken before close, which could overwrite errno.
    auto err = errno_error("cannot unlock the pseudo-terminal");
    ::close(master);
    return std::unexpected(err);
  }
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) {
    auto err = errno_error("cannot name the pseudo-terminal");
    ::close(master);
    return std::unexpected(err);
  }
  // Our own slave descriptor stays open for the life of the object. Without it, the master would
  // report a hang-up whenever the last host closed the terminal.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    auto err = errno_error(std::string("cannot open ") + name);
    ::close(master);
    return std::unexpected(err);
  }
  // Raw mode keeps the terminal from echoing, translating or line-buffering the symbols; the wire
  // makes the echo itself.
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | CLOCAL | CREAD;
  ::cfsetispeed(&t, B230400);
  ::cfsetospeed(&t, B230400);
  ::tcsetattr(slave, TCSANOW, &t);
  // Comes last, so the name appears only once the terminal is set up and an earlier failure leaves
  // no link behind. A file already at that path makes this fail; it is not replaced.
  if (::symlink(name, link_path.c_str()) != 0) {
    auto err = errno_error("cannot create " + link_path);
    ::close(slave);
    ::close(master);
    return std::unexpected(err);
  }
  return SwiPty(master, slave, name, link_path);
}

std::string SwiPty::device_url() const {
  const auto slash = link_path_.rfind('/');
  return "ecc://" + link_path_.substr(slash == std::string::npos ? 0 : slash + 1);
}

// Both ends share one set of settings, so the master sees the speed the host chose. It is the
// speed at the moment of asking, not when the byte was written, so a host's speed change has to
// wait until earlier bytes have been heard.
bool SwiPty::at_wake_baud() const {
  termios t{};
  if (::tcgetattr(master_, &t) != 0) return false;
  return ::cfgetospeed(&t) == B115200;
}

std::expected<void, Error> SwiPty::serve(SwiWire& wire, std::stop_token stop,
                                         const std::function<void()>& after_exchange) {
  std::uint8_t buf[4096];
  while (!stop.stop_requested()) {
    pollfd p{master_, POLLIN, 0};
    // The 20 ms limit is what lets an idle loop notice a stop request.
    const int r = ::poll(&p, 1, 20);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("poll on the pseudo-terminal"));
    }
    if (r == 0) continue;
    // Set before the read, which empties the queue: from then until the replies are written, this
    // flag shows that work is still under way.
    handling_->store(true);
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0) {
      handling_->store(false);
      // EIO is what Linux gives when no slave end is open; it counts as nothing to read.
      if (errno == EINTR || errno == EAGAIN || errno == EIO) continue;
      return std::unexpected(errno_error("read from the pseudo-terminal"));
    }
    const auto out = wire.feed(std::span(buf, static_cast<std::size_t>(n)));
    std::size_t done = 0;
    // A write may take only part of the output, so the rest is offered again from where it
    // stopped.
    while (done < out.size()) {
      const ssize_t w = ::write(master_, out.data() + done, out.size() - done);
      if (w < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(errno_error("write to the pseudo-terminal"));
      }
      done += static_cast<std::size_t>(w);
    }
    // Raised only after the replies are written, so whoever sees the count reached can rely on the
    // answer being in the terminal.
    heard_->fetch_add(static_cast<std::uint64_t>(n));
    handling_->store(false);
    // Runs with the flag already cleared, so slow work here does not hold up wait_until_heard.
    if (after_exchange) after_exchange();
  }
  return {};
}

// Gives up silently after `limit` or when the queue cannot be queried; the caller is not told
// which way it ended.
void SwiPty::wait_until_heard(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int unread = 0;
    if (::ioctl(master_, FIONREAD, &unread) != 0) return;
    // An empty queue is not enough. With 9 bytes counted as written and 8 heard, the last may not
    // have reached the queue yet, so the wait goes on.
    if (unread == 0 && !handling_->load() && heard_->load() >= written_->load()) return;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace ecc608_sim
