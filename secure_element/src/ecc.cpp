#include "secure_element/ecc.hpp"

#include <botan/hash.h>
#include <botan/mem_ops.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <trace/trace.hpp>

#include "exchange_trace.hpp"

namespace secure_element {
namespace {

// Packet buffer size: prefix, the largest command (Ecdh, 71 bytes) and room to spare for replies.
constexpr std::size_t packet_capacity = 151;

}  // namespace

Result<Ecc> Ecc::from_path(std::string_view path, std::uint16_t address) {
  auto transport = TransportProtocol::from_path(path, address);
  if (!transport) return std::unexpected(transport.error());
  return Ecc(std::move(*transport), std::string(path));
}

Result<std::vector<std::uint8_t>> Ecc::send_command_retries(const EccCommand& command, bool sleep,
                                                            std::uint8_t attempts) {
  std::uint8_t made = 0;
  return send_command_retries(command, sleep, attempts, made);
}

Result<std::vector<std::uint8_t>> Ecc::send_command_retries(const EccCommand& command, bool sleep,
                                                            std::uint8_t attempts,
                                                            std::uint8_t& attempts_made) {
  const std::uint8_t limit = attempts == 0 ? 1 : attempts;
  const auto wait = link::first_read_wait;
  const auto longest = command.longest_execution_time();
  System& system = transport_->file().system();
  const auto started = system.now();
  std::vector<std::uint8_t> buffer;
  buffer.reserve(packet_capacity);
  // Replies may carry secrets (the ECDH result); do not leave them in freed memory.
  struct Scrub {
    std::vector<std::uint8_t>& bytes;
    ~Scrub() { Botan::secure_scrub_memory(bytes.data(), bytes.capacity()); }
  } scrub{buffer};

  std::uint8_t& attempt = attempts_made;
  GaveUp seen{.path = path_};
  bool chip_faults_only = true;  // every attempt so far answered with a fault of the chip's own
  for (attempt = 0;;) {
    // Rebuilt every time: the same buffer receives the reply.
    buffer.clear();
    buffer.push_back(transport_->prefix_byte());
    bytes_into(command, buffer);

    if (auto woken = transport_->send_wake(); !woken) return std::unexpected(woken.error());
    ++attempt;
    exchange_trace::attempt(command, attempt, limit, std::span(buffer).subspan(1), wait);

    if (auto exchanged = transport_->send_recv_buf(wait, longest, buffer); exchanged) {
      auto response = EccResponse::from_bytes(buffer);
      // Within a sequence the chip idles between commands: it keeps its buffers, and its
      // watchdog, which a wake does not restart while the chip is awake, starts afresh at the
      // next wake. Left awake, a host slowed down by load could take the whole sequence past the
      // watchdog (about 1.3 s) and find the chip asleep, its digest gone, at the last command.
      if (sleep) {
        transport_->send_sleep();
      } else {
        transport_->send_idle();
      }
      if (response.is_data() && response.data().size() == command.reply_data_size()) {
        exchange_trace::done(command, attempt, system.now() - started, response.data().size());
        return std::move(response).data();
      }
      if (response.is_data()) {
        // Not this command's reply: one the chip was still running when this one went out (and
        // was ignored) answered instead. The chip has slept or idled since, so the next attempt
        // finds it listening; a wrong reply is never taken for a right one.
        exchange_trace::foreign_reply(command, attempt, limit, response.data().size());
        seen.link_failure = {};
        chip_faults_only = false;
      } else {
        seen.link_failure = {};
        const auto kind = response.error().kind();
        if (kind != EccError::Kind::CrcError) seen.last_status = response.error();
        chip_faults_only = chip_faults_only && response.error().is_chip_fault();
        // The chip will answer the same way however often it is asked.
        const bool final = kind == EccError::Kind::ParseError || kind == EccError::Kind::ExecError;
        exchange_trace::chip_failed(command, attempt, limit, buffer, response.error(), !final);
        if (final) return std::unexpected(Error::ecc(response.error()));
      }
    } else {
      exchange_trace::link_failed(command, attempt, limit, exchanged.error());
      seen.link_failure = exchanged.error().kind() == Error::Kind::IoError
                              ? exchanged.error().io_error()
                              : std::error_code{};
      chip_faults_only = false;
    }
    if (attempt >= limit) {
      // A self-test failure is cleared by a wake and an ECC fault may pass on retry: only a chip
      // that kept reporting one through wakes has failed. A single attempt says nothing of that.
      seen.chip_failed = chip_faults_only && attempt > 1;
      return std::unexpected(Error::gave_up(std::move(seen)));
    }
  }
}

Result<std::vector<std::uint8_t>> Ecc::get_info() {
  return send_command_retries(EccCommand::info(), true, default_attempts);
}

Result<std::vector<std::uint8_t>> Ecc::key_valid(std::uint8_t slot) {
  if (slot > max_slot) return std::unexpected(Error::invalid_address());
  return send_command_retries(EccCommand::key_valid(slot), true, default_attempts);
}

Result<std::vector<std::uint8_t>> Ecc::get_serial() {
  auto block = read(true, ConfigZone::serial_block);
  if (!block) return std::unexpected(block.error());
  // The serial number ends at byte 12.
  if (block->size() < 13) return std::unexpected(Error::timeout());
  ConfigZone zone;
  zone.apply({ConfigZone::serial_block.word, std::move(*block)});
  return zone.serial();
}

Result<std::vector<std::uint8_t>> Ecc::genkey(GenKeyMode mode, std::uint8_t slot) {
  if (slot > max_slot) return std::unexpected(Error::invalid_address());
  return send_command_retries(EccCommand::genkey(mode, slot), true, default_attempts);
}

Result<std::vector<std::uint8_t>> Ecc::read(bool is_32, Address address) {
  return send_command_retries(EccCommand::read(is_32, address), true, default_attempts);
}

Result<void> Ecc::write(Address address, std::span<const std::uint8_t> data) {
  auto written = send_command_retries(EccCommand::write(address, data), true, default_attempts);
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<ConfigZone> Ecc::read_word(Address address) {
  auto bytes = read(false, address);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() < 4) return std::unexpected(Error::timeout());
  bytes->resize(4);
  ConfigZone zone;
  zone.apply({address.word, std::move(*bytes)});
  return zone;
}

Result<std::uint16_t> Ecc::get_config_half(std::optional<WordLocation> location) {
  if (!location) return std::unexpected(Error::invalid_address());
  const auto zone = read_word(location->address);
  if (!zone) return std::unexpected(zone.error());
  return zone->word(*location);
}

Result<SlotConfig> Ecc::get_slot_config(std::uint8_t slot) {
  const auto value = get_config_half(ConfigZone::slot_config_location(slot));
  if (!value) return std::unexpected(value.error());
  return SlotConfig(*value);
}

Result<KeyConfig> Ecc::get_key_config(std::uint8_t slot) {
  const auto value = get_config_half(ConfigZone::key_config_location(slot));
  if (!value) return std::unexpected(value.error());
  return KeyConfig(*value);
}

Result<bool> Ecc::get_locked(Zone zone) {
  const auto locks = read_word(ConfigZone::locks_word);
  if (!locks) return std::unexpected(locks.error());
  return locks->locked(zone);
}

Result<void> Ecc::set_locked(Zone zone) {
  return lock(EccCommand::lock(zone), zone);
}

Result<void> Ecc::lock_config(std::uint16_t crc) {
  return lock(EccCommand::lock(Zone::Config, crc), Zone::Config);
}

Result<void> Ecc::lock(const EccCommand& command, Zone zone) {
  std::uint8_t attempts = 0;
  auto locked = send_command_retries(command, true, default_attempts, attempts);
  if (locked) return {};
  const Error& error = locked.error();
  const bool refused =
      error.kind() == Error::Kind::Ecc && error.ecc_error().kind() == EccError::Kind::ExecError;
  // An earlier attempt may have locked the zone and lost its reply; the chip then refuses the
  // retry because the zone is locked.
  if (refused && attempts > 1) {
    const auto now = get_locked(zone);
    if (!now) return std::unexpected(now.error());
    if (*now) return {};
  }
  return std::unexpected(error);
}

Result<ConfigZone> Ecc::read_config_zone() {
  ConfigZone zone;
  for (std::uint16_t block = 0; block < 4; ++block) {
    // A 32-byte read addresses the block; its word bits are ignored.
    const auto word = static_cast<std::uint16_t>(block << 3);
    auto bytes = read(true, Address::config(word));
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() < 32) return std::unexpected(Error::timeout());
    bytes->resize(32);
    zone.apply({word, std::move(*bytes)});
  }
  return zone;
}

Result<std::vector<std::uint8_t>> Ecc::sign(std::uint8_t slot,
                                            std::span<const std::uint8_t> message) {
  if (slot > max_slot) return std::unexpected(Error::invalid_address());
  // No sleep until the signature is out: sleep would clear the message digest buffer (idle
  // keeps it).
  // Random first: it makes the chip refresh its random seed before signing.
  if (auto random = send_command_retries(EccCommand::random(), false, 1); !random) {
    return std::unexpected(random.error());
  }
  std::vector<std::uint8_t> digest;
  try {
    const auto hash = Botan::HashFunction::create_or_throw("SHA-256");
    hash->update(message.data(), message.size());
    digest = hash->final_stdvec();
  } catch (const std::exception&) {
    // The library always provides SHA-256; a failure here is a broken build, reported as a failed
    // step.
    return std::unexpected(Error::timeout());
  }
  if (auto nonce = send_command_retries(EccCommand::nonce(DataBuffer::MessageDigestBuffer, digest),
                                        false, 1);
      !nonce) {
    return std::unexpected(nonce.error());
  }
  return send_command_retries(EccCommand::sign(DataBuffer::MessageDigestBuffer, slot), true, 1);
}

Result<Botan::secure_vector<std::uint8_t>> Ecc::ecdh(std::uint8_t slot,
                                                     std::span<const std::uint8_t> x,
                                                     std::span<const std::uint8_t> y) {
  if (slot > max_slot) return std::unexpected(Error::invalid_address());
  const trace::Withhold withhold;  // the reply is the shared secret
  auto secret = send_command_retries(EccCommand::ecdh(slot, x, y), true, default_attempts);
  if (!secret) return std::unexpected(secret.error());
  Botan::secure_vector<std::uint8_t> result(secret->begin(), secret->end());
  Botan::secure_scrub_memory(secret->data(), secret->size());
  return result;
}

}  // namespace secure_element
