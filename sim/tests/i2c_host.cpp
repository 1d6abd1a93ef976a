// A minimal i2c-dev client that talks raw bytes to whatever sits on /dev/i2c-1 and prints one
// line per step: "<step> <result>" where result is "ok", an errno name, or hex bytes read.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct Msg {
  std::uint16_t addr, flags, len;
  std::uint8_t* buf;
};
struct Rdwr {
  Msg* msgs;
  std::uint32_t nmsgs;
};

const char* err_name(int e) {
  switch (e) {
    case ENXIO: return "ENXIO";
    case EINVAL: return "EINVAL";
    case EFAULT: return "EFAULT";
    case ENOENT: return "ENOENT";
    case ENOTTY: return "ENOTTY";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    default: return strerror(e);
  }
}

void report(const char* step, int rc, const std::vector<std::uint8_t>* read = nullptr) {
  std::printf("%s ", step);
  if (rc < 0) {
    std::printf("%s\n", err_name(errno));
  } else if (read != nullptr) {
    for (std::size_t i = 0; i < read->size(); ++i) std::printf(i ? " %02x" : "%02x", (*read)[i]);
    std::printf("\n");
  } else {
    std::printf("ok %d\n", rc);
  }
}

int one(int fd, std::uint16_t addr, std::uint16_t flags, std::vector<std::uint8_t>& data) {
  Msg m{addr, flags, static_cast<std::uint16_t>(data.size()), data.data()};
  Rdwr r{&m, 1};
  return ioctl(fd, 0x0707, &r);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int missing = open("/dev/i2c-7", O_RDWR | O_CLOEXEC);
  report("open-other-bus", missing);
  const int fd = open("/dev/i2c-1", O_RDWR | O_CLOEXEC);
  report("open", fd < 0 ? fd : 0);
  if (fd < 0) return 1;

  unsigned long funcs = 0;
  const int f = ioctl(fd, 0x0705, &funcs);
  std::printf("funcs %s %lx\n", f == 0 ? "ok" : err_name(errno), funcs);
  report("tenbit", ioctl(fd, 0x0704, 0UL));
  report("slave-force-8bit", ioctl(fd, 0x0706, 0xC0UL));
  report("slave-force", ioctl(fd, 0x0706, 0x60UL));
  report("unknown-ioctl", ioctl(fd, 0x0799, 0UL));

  std::vector<std::uint8_t> wake{0x00};
  report("wake", one(fd, 0x00, 0, wake));
  usleep(1500);
  std::vector<std::uint8_t> buf(4);
  const int rw = one(fd, 0x60, 1, buf);
  report("read-wake", rw, rw < 0 ? nullptr : &buf);

  std::vector<std::uint8_t> info{0x03, 0x07, 0x30, 0x00, 0x00, 0x00, 0x03, 0x5D};
  report("command", one(fd, 0x60, 0, info));
  usleep(5000);
  buf.assign(10, 0);
  const int ri = one(fd, 0x60, 1, buf);
  report("read-info", ri, ri < 0 ? nullptr : &buf);

  std::vector<std::uint8_t> other{0x03};
  report("absent-address", one(fd, 0x50, 0, other));
  Rdwr empty{nullptr, 0};
  report("no-messages", ioctl(fd, 0x0707, &empty));
  Msg many[43] = {};
  Rdwr too_many{many, 43};
  report("too-many-messages", ioctl(fd, 0x0707, &too_many));
  Msg bad{0x60, 0, 4, reinterpret_cast<std::uint8_t*>(8)};
  Rdwr bad_buf{&bad, 1};
  report("bad-buffer", ioctl(fd, 0x0707, &bad_buf));
  report("bad-struct", ioctl(fd, 0x0707, reinterpret_cast<void*>(8)));

  // Two messages in one call: word address reset, then a read, with a repeated start.
  std::uint8_t reset = 0x00;
  std::uint8_t again[7] = {};
  Msg pair[2] = {{0x60, 0, 1, &reset}, {0x60, 1, 7, again}};
  Rdwr combined{pair, 2};
  const int rc = ioctl(fd, 0x0707, &combined);
  std::vector<std::uint8_t> again_v(again, again + 7);
  report("combined", rc, rc < 0 ? nullptr : &again_v);

  std::vector<std::uint8_t> sleep{0x01};
  report("sleep", one(fd, 0x60, 0, sleep));
  buf.assign(4, 0);
  report("read-asleep", one(fd, 0x60, 1, buf));
  report("tty-ioctl-continues", isatty(fd) ? 1 : 0);
  close(fd);
  return 0;
}
