#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "secure_element/command.hpp"
#include "secure_element/error.hpp"
#include "secure_element/system.hpp"

namespace secure_element {

// Link timing and fixed bytes.
namespace link {
inline constexpr std::chrono::microseconds wake_hold_off{
    1500};  // chip accepts a command 1.5 ms after wake
inline constexpr std::chrono::microseconds swi_symbol_time{
    45};  // one UART byte (one bit) on the wire
inline constexpr std::chrono::milliseconds serial_read_timeout{50};
// On the joined single-wire line every byte sent comes straight back, but a loaded host may pass
// received bytes on late (tens of milliseconds have been seen). An echo is waited for this long
// before the byte counts as lost on the line.
inline constexpr std::chrono::milliseconds echo_timeout{500};
// Time the host takes to hand back a transmit flag's echo is the line's, not the chip's, and moves
// the reply deadline out; beyond this much in one exchange the line counts as broken and no longer
// does.
inline constexpr std::chrono::milliseconds line_delay_limit{1000};
// Every reply is first read this long after the command went out (on SWI, after its echo came
// back). Read and Info, most of the commands the tool sends, are done in a fraction of a
// millisecond; a longer command is simply polled. Waiting a command's typical time up front only
// adds what the chip did not need (a Write done in 2 ms was read after 8).
inline constexpr std::chrono::microseconds first_read_wait{500};
// A reply not there at the first read is polled for until the command's longest execution time
// plus this margin has passed since the command went out; after that it counts as lost.
inline constexpr std::chrono::milliseconds reply_margin{50};
// Polls of a busy chip start this far apart. On I2C a poll is a read that the busy chip does not
// acknowledge: one address byte, about 0.1 ms of a 100 kHz bus, so a poll every millisecond
// leaves the bus nearly free and finds the reply at most 1 ms late (the chip maker's host library
// polls every 2 ms, which costs a provisioning run about a millisecond a command). On SWI a poll
// is a transmit flag that a busy chip leaves unanswered; the host can tell that silence from a
// late reply only by waiting, so each poll of a busy chip costs this long (never the 50 ms read
// timeout).
inline constexpr std::chrono::milliseconds i2c_poll_interval{1};
inline constexpr std::chrono::milliseconds swi_poll_interval{5};
inline constexpr std::size_t i2c_receive_length = 75;
inline constexpr std::uint32_t swi_baud = 230400;
inline constexpr std::uint32_t swi_wake_baud = 115200;

inline constexpr std::uint8_t wake_byte = 0x00;
inline constexpr std::uint8_t i2c_command_prefix = 0x03;
inline constexpr std::uint8_t i2c_sleep_byte = 0x01;
inline constexpr std::uint8_t i2c_idle_byte = 0x02;
inline constexpr std::uint8_t swi_command_flag = 0x77;
inline constexpr std::uint8_t swi_transmit_flag = 0x88;
inline constexpr std::uint8_t swi_sleep_flag = 0xCC;
inline constexpr std::uint8_t swi_idle_flag = 0xBB;
inline constexpr std::uint8_t no_response = 0xFF;  // left in the buffer when nothing came back
// What the chip answers to a wake before its first command: status 0x11 with its CRC.
inline constexpr std::array<std::uint8_t, 4> after_wake_reply{0x04, 0x11, 0x33, 0x43};
}  // namespace link

// What answered a wake at the chip's place.
enum class WakeAnswer : std::uint8_t {
  Chip,     // the chip's after-wake reply
  Nothing,  // no acknowledge, or no reply on the line
};

// The driver's link to the chip: i2c-dev, or a UART driving the single-wire interface. Each link
// is a class of its own behind this interface, and from_path chooses one. Dropping a link closes
// its device. A link traces its decisions (a busy chip polled, a late or lost echo, why a reply
// was not usable); the bytes themselves are traced by the tracing System.
class TransportProtocol {
 public:
  virtual ~TransportProtocol() = default;

  // Opens `path`: "/dev/tty..." as a serial port (230400 baud 7N1, no flow control; failure gives
  // SerialPort), "/dev/i2c..." as i2c-dev bound to the 7-bit bus `address` (failure gives IoError),
  // anything else gives InvalidAddress. `address` is used only for I2C.
  static Result<std::unique_ptr<TransportProtocol>> from_path(std::string_view path,
                                                              std::uint16_t address);
  static Result<std::unique_ptr<TransportProtocol>> from_path(std::string_view path,
                                                              std::uint16_t address,
                                                              std::shared_ptr<System> system);

  // Opens `path` as the given link, whatever its name (a node looked for under another directory
  // than /dev); failures as for from_path.
  static Result<std::unique_ptr<TransportProtocol>> open(Link link, std::string_view path,
                                                         std::uint16_t address,
                                                         std::shared_ptr<System> system);

  // The open device node (the i2c-dev file or the serial port).
  virtual const OsFile& file() const = 0;
  virtual Link link() const = 0;
  // 0x03 on I2C, 0x77 on SWI: the byte that goes in front of every command packet.
  virtual std::uint8_t prefix_byte() const = 0;

  // Wakes the chip and waits the 1.5 ms hold-off. Fails (Timeout) only when the SWI port cannot
  // switch to the wake baud rate, and on I2C with NotChip: until the chip has once answered a
  // wake with its after-wake reply, each wake reads that reply (see wake_and_check), so that a
  // device at the address that is not the chip gets no command.
  virtual Result<void> send_wake() = 0;
  // Wakes the chip and reads its after-wake reply, sending nothing else to the chip's address (on
  // SWI nothing but the transmit flag). Chip when it came; Nothing when nothing answered. On I2C
  // a reply that is a chip's packet or an emptied output buffer may be a chip still awake from an
  // earlier run: it is put to sleep and woken once more. Any other answer is NotChip, and so is
  // that second answer when it is not the after-wake reply either. On I2C a read that fails other
  // than by a missing acknowledge (the bus itself failing, e.g. EIO) is IoError.
  virtual Result<WakeAnswer> wake_and_check() = 0;
  // Puts the chip to sleep; every failure is ignored.
  virtual void send_sleep() = 0;
  // Puts the chip into idle: it keeps TempKey and the message digest buffer, and its watchdog
  // stops until the next wake. Every failure is ignored.
  virtual void send_idle() = 0;
  // One exchange. On entry `buffer` holds the prefix byte and one command packet; sends it, waits
  // `wait` (link::first_read_wait), and reads the reply. A chip that has no reply yet is polled
  // every few milliseconds
  // until `longest` plus link::reply_margin after the command went out (on SWI, plus the time the
  // host took beyond the symbols themselves to hand back the transmit flags' echoes, up to
  // link::line_delay_limit). On success `buffer` holds exactly the reply packet, count byte
  // through CRC, at least 2 bytes (on I2C at most 75).
  // IoError when the command or a transmit flag cannot be sent, Timeout when no usable reply came.
  virtual Result<void> send_recv_buf(std::chrono::microseconds wait,
                                     std::chrono::microseconds longest,
                                     std::vector<std::uint8_t>& buffer) = 0;
};

// Conversions between bytes and the UART symbols of the single-wire interface.
namespace SwiTransport {
// Every byte becomes 8 UART bytes, least significant bit first: 0xFF for a 1 bit, 0xFD for a 0 bit.
std::vector<std::uint8_t> encode_uart_to_swi(std::span<const std::uint8_t> bytes);
// Reads 8*n symbols from `port`, one per read, and stores n bytes at the start of `destination`
// (received 0x7E or 0x7F = 1 bit, anything else 0). Any read failure, including the 50 ms timeout
// (`first_symbol_timeout` for the very first symbol), gives Timeout; bytes already decoded stay.
// Precondition: destination.size() >= n.
Result<void> decode_swi_to_uart(
    const OsFile& port, std::span<std::uint8_t> destination, std::size_t n,
    std::chrono::milliseconds first_symbol_timeout = link::serial_read_timeout);
}  // namespace SwiTransport

}  // namespace secure_element
