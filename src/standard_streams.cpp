#include "tarnwick/standard_streams.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick {

namespace {

bool is_closed(int fd) {
  return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
}

ClosedStreams& recorded() {
  static ClosedStreams closed;
  return closed;
}

Error unusable(std::string why) {
  return Error(Error::Kind::Usage, "standard output cannot take the result, so nothing was changed",
               Error(Error::Kind::Usage, std::move(why)));
}

}  // namespace

ClosedStreams closed_at_start() {
  return recorded();
}

ScopedClosedStreams::ScopedClosedStreams(ClosedStreams closed) : previous_(recorded()) {
  recorded() = closed;
}

ScopedClosedStreams::~ScopedClosedStreams() {
  recorded() = previous_;
}

Result<void> check_output(int fd, bool closed) {
  if (closed) return fail(unusable("it was closed when tarnwick started"));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(unusable("it is not open"));
  if ((flags & O_ACCMODE) == O_RDONLY) return fail(unusable("it is open for reading only"));
  // A pipe or socket whose reader has gone reports an error condition without being written to;
  // a file or terminal reports itself writable.
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0) {
    return fail(unusable(
        "nothing reads it any more (the other end of its pipe or socket is closed)"));
  }
  return {};
}

Result<void> check_standard_output() {
  return check_output(STDOUT_FILENO, recorded().output);
}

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
  recorded() = closed;
  return closed;
}

}  // namespace tarnwick
