#pragma once
// A seam for tests whose own process is the host of a simulated chip on a pseudo-terminal.

#include <ecc608_sim/swi_link.hpp>
#include <secure_element/system.hpp>

#include <chrono>
#include <memory>

namespace test_support {

// The real system calls, except that the host's writes to the pty are counted, and a drain, a
// clear of received bytes or a change of speed waits until the chip thread has heard them all: on
// a UART a written byte is on the line at once and its echo back, while a pty keeps it until our
// thread reads it (a drain of a pty does not wait for that). A wake byte read after the switch
// back would count as sent at the wrong speed, and an echo that came after the clear would be
// read as the chip's answer.
class UartLikeSystem : public secure_element::System {
 public:
  explicit UartLikeSystem(ecc608_sim::SwiPty& pty) : pty_(pty) {}

  std::expected<int, std::error_code> open(const std::string& path, int flags) override {
    return real_->open(path, flags);
  }
  void close(int fd) override { real_->close(fd); }
  std::expected<std::size_t, std::error_code> read(int fd, std::span<std::uint8_t> buffer,
                                                   std::chrono::milliseconds timeout) override {
    return real_->read(fd, buffer, timeout);
  }
  std::expected<std::size_t, std::error_code> write(int fd,
                                                    std::span<const std::uint8_t> bytes) override {
    pty_.note_written(bytes.size());
    return real_->write(fd, bytes);
  }
  std::expected<int, std::error_code> ioctl(int fd, unsigned long request,
                                            unsigned long arg) override {
    return real_->ioctl(fd, request, arg);
  }
  std::expected<void, std::error_code> configure_serial(int fd, std::uint32_t baud) override {
    return real_->configure_serial(fd, baud);
  }
  std::expected<void, std::error_code> set_baud(int fd, std::uint32_t baud) override {
    // The bytes already written went at the old speed, as from a UART (a wake byte, above all).
    pty_.wait_until_heard(std::chrono::seconds(5));
    return real_->set_baud(fd, baud);
  }
  std::expected<void, std::error_code> drain_output(int fd) override {
    pty_.wait_until_heard(std::chrono::seconds(5));
    return real_->drain_output(fd);
  }
  std::expected<void, std::error_code> discard_input(int fd) override {
    // The echoes of what was written are in before the clear, as on a UART's joined line.
    pty_.wait_until_heard(std::chrono::seconds(5));
    return real_->discard_input(fd);
  }
  void sleep(std::chrono::microseconds duration) override { real_->sleep(duration); }
  std::chrono::steady_clock::time_point now() override { return real_->now(); }
  std::expected<bool, std::error_code> try_lock(int fd, secure_element::AdvisoryLock which) override {
    return real_->try_lock(fd, which);
  }
  void unlock(int fd, secure_element::AdvisoryLock which) override { real_->unlock(fd, which); }

 private:
  ecc608_sim::SwiPty& pty_;
  std::shared_ptr<secure_element::System> real_ = secure_element::linux_system();
};

}  // namespace test_support
