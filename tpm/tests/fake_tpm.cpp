/*
 * Builds well-formed TPM responses for the tests and plays the TPM behind FakeTpm. write records a
 * command, asks answer for the reply and queues its chunks; read hands them out from the front
 * and, once none are left, reports a close or a timeout.
 */
#include "fake_tpm.hpp"

#include <algorithm>
#include <cstring>

namespace tpm_test {

Bytes response(std::uint16_t tag, std::uint32_t code, const Bytes& body) {
  tpm::Writer w;
  w.u16(tag).u32(static_cast<std::uint32_t>(10 + body.size())).u32(code).bytes(body);
  return w.take();
}

Bytes refusal(std::uint32_t code) {
  return response(tpm::tag::no_sessions, code);
}

Bytes plain(const Bytes& parameters) {
  return response(tpm::tag::no_sessions, 0, parameters);
}

// parameterSize counts the parameters alone, not the handles before it. One handle and 36 bytes of
// parameters make a body of 4 + 4 + 36 + 5 = 49 bytes and a response of 59.
Bytes with_session(const std::vector<std::uint32_t>& handles, const Bytes& parameters) {
  tpm::Writer w;
  for (const auto h : handles) w.u32(h);
  w.u32(static_cast<std::uint32_t>(parameters.size())).bytes(parameters);
  w.u16(0).u8(1).u16(0);
  return response(tpm::tag::sessions, 0, w.data());
}

Bytes handle_list(const std::vector<std::uint32_t>& handles, bool more) {
  tpm::Writer w;
  w.u8(more ? 1 : 0).u32(tpm::cap::handles).u32(static_cast<std::uint32_t>(handles.size()));
  for (const auto h : handles) w.u32(h);
  return plain(w.data());
}

// at() throws if the command is too short to hold the four bytes.
std::uint32_t u32_at(const Bytes& command, std::size_t offset) {
  return std::uint32_t{command.at(offset)} << 24 | std::uint32_t{command.at(offset + 1)} << 16 |
         std::uint32_t{command.at(offset + 2)} << 8 | command.at(offset + 3);
}

std::uint32_t command_code(const Bytes& command) {
  return u32_at(command, 6);
}

std::expected<std::size_t, std::error_code> FakeTpm::write(int,
                                                           std::span<const std::uint8_t> bytes) {
  commands.emplace_back(bytes.begin(), bytes.end());
  Answer a = answer ? answer(commands.back()) : Answer{};
  for (auto& chunk : a.chunks) pending_.push_back(std::move(chunk));
  closing_ = a.close;
  return bytes.size();
}

std::expected<std::size_t, std::error_code> FakeTpm::read(int, std::span<std::uint8_t> buffer,
                                                          std::chrono::milliseconds timeout) {
  if (pending_.empty()) {
    if (closing_) return 0;
    // The clock moves by the whole timeout, so a caller's deadline arrives without real waiting.
    now_ += timeout;
    return std::unexpected(std::make_error_code(std::errc::timed_out));
  }
  Bytes& chunk = pending_.front();
  // One read never joins two chunks; a chunk larger than the buffer is continued by the next read.
  const std::size_t n = std::min(chunk.size(), buffer.size());
  std::memcpy(buffer.data(), chunk.data(), n);
  chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  if (chunk.empty()) pending_.pop_front();
  return n;
}

}  // namespace tpm_test
