/*
 * Claims a device for one user at a time with two advisory locks: whoever holds Queue is the one
 * polling for Device.
 */
#include "secure_element/device_lock.hpp"

namespace secure_element {

// A null file_ means this claim holds no lock.
DeviceClaim::~DeviceClaim() {
  if (file_ != nullptr) file_->system().unlock(file_->fd(), AdvisoryLock::Device);
}

Result<DeviceClaim> claim_device(const OsFile& file, const std::string& path,
                                 std::chrono::milliseconds limit) {
  System& system = file.system();
  // Whole polls that fit in the limit; a zero limit still tries once.
  const auto attempts = limit / device_poll;
  bool queued = false;
  for (std::int64_t attempt = 0;; ++attempt) {
    if (!queued) {
      const auto taken = system.try_lock(file.fd(), AdvisoryLock::Queue);
      if (!taken) return std::unexpected(Error::io(taken.error()));
      queued = *taken;
    }
    if (queued) {
      const auto taken = system.try_lock(file.fd(), AdvisoryLock::Device);
      // Queue is given up on success and on error, letting the next waiter start polling.
      if (!taken || *taken) system.unlock(file.fd(), AdvisoryLock::Queue);
      if (!taken) return std::unexpected(Error::io(taken.error()));
      if (*taken) return DeviceClaim(file);
    }
    if (attempt >= attempts) {
      if (queued) system.unlock(file.fd(), AdvisoryLock::Queue);
      return std::unexpected(Error::busy(path));
    }
    system.sleep(device_poll);
  }
}

}  // namespace secure_element
