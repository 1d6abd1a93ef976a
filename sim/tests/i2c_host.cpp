// A minimal i2c-dev client that talks raw bytes to whatever sits on /dev/i2c-1 and prints one
// line per step: "<step> <result>" where result is "ok", an errno name, or hex bytes read.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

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
  i2c_msg m{addr, flags, static_cast<std::uint16_t>(data.size()), data.data()};
  i2c_rdwr_ioctl_data r{&m, 1};
  return ioctl(fd, I2C_RDWR, &r);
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
  const int f = ioctl(fd, I2C_FUNCS, &funcs);
  std::printf("funcs %s %lx\n", f == 0 ? "ok" : err_name(errno), funcs);
  report("tenbit", ioctl(fd, I2C_TENBIT, 0UL));
  report("slave-force-8bit", ioctl(fd, I2C_SLAVE_FORCE, 0xC0UL));
  report("slave-force", ioctl(fd, I2C_SLAVE_FORCE, 0x60UL));
  report("unknown-ioctl", ioctl(fd, 0x0799, 0UL));

  std::vector<std::uint8_t> wake{0x00};
  report("wake", one(fd, 0x00, 0, wake));
  usleep(1500);
  std::vector<std::uint8_t> buf(4);
  const int rw = one(fd, 0x60, I2C_M_RD, buf);
  report("read-wake", rw, rw < 0 ? nullptr : &buf);

  std::vector<std::uint8_t> info{0x03, 0x07, 0x30, 0x00, 0x00, 0x00, 0x03, 0x5D};
  report("command", one(fd, 0x60, 0, info));
  usleep(5000);
  buf.assign(10, 0);
  const int ri = one(fd, 0x60, I2C_M_RD, buf);
  report("read-info", ri, ri < 0 ? nullptr : &buf);

  std::vector<std::uint8_t> other{0x03};
  report("absent-address", one(fd, 0x50, 0, other));
  i2c_rdwr_ioctl_data empty{nullptr, 0};
  report("no-messages", ioctl(fd, I2C_RDWR, &empty));
  i2c_msg many[I2C_RDWR_IOCTL_MAX_MSGS + 1] = {};
  i2c_rdwr_ioctl_data too_many{many, I2C_RDWR_IOCTL_MAX_MSGS + 1};
  report("too-many-messages", ioctl(fd, I2C_RDWR, &too_many));
  i2c_msg bad{0x60, 0, 4, reinterpret_cast<std::uint8_t*>(8)};
  i2c_rdwr_ioctl_data bad_buf{&bad, 1};
  report("bad-buffer", ioctl(fd, I2C_RDWR, &bad_buf));
  report("bad-struct", ioctl(fd, I2C_RDWR, reinterpret_cast<void*>(8)));

  // Two messages in one call: word address reset, then a read, with a repeated start.
  std::uint8_t reset = 0x00;
  std::uint8_t again[7] = {};
  i2c_msg pair[2] = {{0x60, 0, 1, &reset}, {0x60, I2C_M_RD, 7, again}};
  i2c_rdwr_ioctl_data combined{pair, 2};
  const int rc = ioctl(fd, I2C_RDWR, &combined);
  std::vector<std::uint8_t> again_v(again, again + 7);
  report("combined", rc, rc < 0 ? nullptr : &again_v);

  std::vector<std::uint8_t> sleep{0x01};
  report("sleep", one(fd, 0x60, 0, sleep));
  buf.assign(4, 0);
  report("read-asleep", one(fd, 0x60, I2C_M_RD, buf));
  report("tty-ioctl-continues", isatty(fd) ? 1 : 0);
  close(fd);
  return 0;
}
