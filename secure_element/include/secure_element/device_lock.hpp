#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "secure_element/error.hpp"
#include "secure_element/system.hpp"

namespace secure_element {

// How long a process waits for another one to finish with the chip before it gives up (Busy).
// A provisioning run holds the chip for well under a second and a bench run releases it between
// signatures, so only a stuck or very long run makes a waiter give up.
inline constexpr std::chrono::milliseconds device_wait{20'000};
// Pause between two attempts to take the locks.
inline constexpr std::chrono::milliseconds device_poll{2};

// Exclusive use of a chip's device node for as long as it lives, shared with every other process
// that opens the same node (by whatever path). Releases the node when dropped. Move-only.
class DeviceClaim {
 public:
  DeviceClaim(const OsFile& file) : file_(&file) {}  // NOLINT(google-explicit-constructor)
  DeviceClaim(DeviceClaim&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
  DeviceClaim& operator=(DeviceClaim&&) = delete;
  DeviceClaim(const DeviceClaim&) = delete;
  DeviceClaim& operator=(const DeviceClaim&) = delete;
  ~DeviceClaim();

 private:
  const OsFile* file_;
};

// Takes the node of `file` (opened as `path`, named in the Busy error). Two advisory locks on the
// node make the wait fair: a waiter first takes the queue lock, then the device lock, and lets go
// of the queue lock once it has the device. A process that has just released the device must
// queue behind the waiter that holds the queue lock, so two processes alternate instead of the
// quicker one taking the device again and again. Waits at most `limit` (polling every
// device_poll through the file's System). Errors: Busy after the wait; IoError when the node
// refuses locking altogether.
Result<DeviceClaim> claim_device(const OsFile& file, const std::string& path,
                                 std::chrono::milliseconds limit = device_wait);

}  // namespace secure_element
