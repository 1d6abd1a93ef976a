#include "tarnwick/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick {

namespace {

bool is_closed(int fd) {
  return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
}

}  // namespace

Result<ClosedStreams> hold_standard_streams() {
  ClosedStreams closed;
  bool* const flags[] = {&closed.input, &closed.output, &closed.error};
  for (int fd = 0; fd <= 2; ++fd) {
    if (!is_closed(fd)) continue;
    *flags[fd] = true;
    // open takes the lowest free number, and every lower one is open by now: normally `fd`.
    const int held = ::open("/dev/null", O_RDWR);
    if (held < 0) return fail(Error::from_errno(errno, Error::Kind::Internal));
    if (held != fd) {
      const bool moved = ::dup2(held, fd) == fd;
      const int dup_errno = errno;
      ::close(held);
      if (!moved) return fail(Error::from_errno(dup_errno, Error::Kind::Internal));
    }
  }
  return closed;
}

}  // namespace tarnwick
