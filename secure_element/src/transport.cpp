/*
 * Picks the link implementation for a device node, by the prefix of its path or by an explicit
 * Link, and hands it the System to work through.
 */
#include "secure_element/transport.hpp"

#include <trace/trace.hpp>

#include "links.hpp"
#include "secure_element/traced_system.hpp"

namespace secure_element {

Result<std::unique_ptr<TransportProtocol>> TransportProtocol::from_path(std::string_view path,
                                                                        std::uint16_t address) {
  // Tracing is decided once, here: turning it on later does not wrap the System of an existing
  // transport.
  return from_path(path, address, trace::on() ? traced(linux_system()) : linux_system());
}

Result<std::unique_ptr<TransportProtocol>> TransportProtocol::from_path(
    std::string_view path, std::uint16_t address, std::shared_ptr<System> system) {
  // The address is not passed on for a single-wire link.
  if (path.starts_with("/dev/tty")) return open_swi(path, std::move(system));
  if (path.starts_with("/dev/i2c")) return open_i2c(path, address, std::move(system));
  trace::line("link", "{} is neither /dev/tty... (single-wire) nor /dev/i2c... (I2C)", path);
  return std::unexpected(Error::invalid_address());
}

Result<std::unique_ptr<TransportProtocol>> TransportProtocol::open(
    Link link, std::string_view path, std::uint16_t address, std::shared_ptr<System> system) {
  // The given link decides; the path's prefix is not checked.
  return link == Link::I2c ? open_i2c(path, address, std::move(system))
                           : open_swi(path, std::move(system));
}

}  // namespace secure_element
