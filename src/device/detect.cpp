#include "tarnwick/device/detect.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>
#include <cerrno>
#include <cstdlib>
#include <keys/ecc608.hpp>
#include <secure_element/device_lock.hpp>
#include <secure_element/ecc.hpp>
#include <secure_element/transport.hpp>
#include <trace/trace.hpp>

#include "tarnwick/device/bus_address.hpp"
#include "tarnwick/device/device_nodes.hpp"
#include "tarnwick/device/ecc.hpp"
#include "tarnwick/device/uri.hpp"

namespace tarnwick::detect {

namespace {

using Kind = Error::Kind;

// The name of group `gid` from /etc/group ("name:password:gid:members" lines). Read by hand:
// getgrgid in a static executable needs the C library's shared NSS modules at run time, and
// linking it pulls their parsers into the executable.
std::optional<std::string> group_name(gid_t gid) {
  std::ifstream file("/etc/group");
  std::string line;
  while (std::getline(file, line)) {
    const std::string_view entry(line);
    const auto first = entry.find(':');
    const auto second = first == std::string_view::npos ? first : entry.find(':', first + 1);
    const auto third = second == std::string_view::npos ? second : entry.find(':', second + 1);
    if (third == std::string_view::npos) continue;
    const std::string_view number = entry.substr(second + 1, third - second - 1);
    gid_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc{} && end == number.data() + number.size() && value == gid)
      return std::string(entry.substr(0, first));
  }
  return std::nullopt;
}

// The group that owns the node, by name when it has one.
std::string owner_group(const std::string& node) {
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0) return "unknown";
  return group_name(st.st_gid).value_or(std::to_string(st.st_gid));
}

Error open_failure(const Place& place, const secure_element::Error& error) {
  const bool refused =
      (error.kind() == secure_element::Error::Kind::IoError && error.io_error().value() == EACCES) ||
      (error.kind() == secure_element::Error::Kind::SerialPort &&
       error.serial_port_error().code.value() == EACCES);
  if (refused) {
    return Error(fmt::format("permission denied: {} belongs to group {}; the user must be in "
                             "that group",
                             place.shown_path, owner_group(place.node)),
                 Error::from(error));
  }
  return Error(fmt::format("cannot open {}", place.shown_path), Error::from(error));
}

Error no_answer(const Place& place) {
  if (place.link == secure_element::Link::Swi) {
    return Error(Kind::NoAnswer, fmt::format("no answer on {}", place.shown_path));
  }
  return Error(Kind::NoAnswer,
               fmt::format("no answer at bus address {} on {}: no chip there, or the wake did not "
                           "reach it (the chip wakes only on a bus at 100 kHz or slower)",
                           place.address, place.shown_path));
}

// A serial port's line settings belong to the port: opening it to look must not change them
// under a process that holds it, so a held port is skipped before it is opened as a link.
Result<void> check_port_free(const Place& place, secure_element::System& system) {
  const auto fd = system.open(place.node, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (!fd) return {};  // opening it as a link fails the same way, and says so
  bool free = true;
  for (const auto which : {secure_element::AdvisoryLock::Queue, secure_element::AdvisoryLock::Device}) {
    const auto taken = system.try_lock(*fd, which);
    if (taken && *taken) system.unlock(*fd, which);
    if (taken && !*taken) free = false;
  }
  system.close(*fd);
  if (!free) {
    return fail(Error(Kind::DeviceBusy,
                      fmt::format("{} is in use by another process; skipped", place.shown_path)));
  }
  return {};
}

}  // namespace

std::string device_root() {
  const char* root = std::getenv("TARNWICK_DEVICE_ROOT");
  return root != nullptr && *root != '\0' ? std::string(root) : std::string("/");
}

Result<std::string> serial_port(std::string_view text) {
  if (!text.starts_with("ecc:")) return std::string(text);
  const auto refused = [&] {
    return fail(Error::Kind::Usage,
                fmt::format("not a serial port: {} (a port is ecc://<node> for /dev/<node>, or "
                            "its path: ecc://ttyS1 or /dev/ttyS1)",
                            text));
  };
  const auto uri = Uri::parse(text);
  if (!uri || uri->scheme != "ecc" || !uri->authority || !uri->path.empty() || uri->query ||
      uri->fragment || uri->port() || uri->host() != uri->authority) {
    return refused();
  }
  // The host alone: no "user@", no ":port".
  if (uri->authority->empty()) return refused();
  return "/dev/" + *uri->authority;
}

std::vector<Place> places(const std::string& root, const std::vector<std::uint16_t>& addresses,
                          const std::vector<std::string>& serial_ports) {
  std::vector<std::uint16_t> at{default_bus_address};
  for (const auto a : addresses) {
    if (std::find(at.begin(), at.end(), a) == at.end()) at.push_back(a);
  }
  const std::string dev = root == "/" ? "/dev" : root + "/dev";
  std::vector<Place> found;
  for (const auto& node : DeviceNodes::find(dev).i2c_buses) {
    const std::string name = node.substr(dev.size() + 1);  // "i2c-<n>"
    for (const auto address : at) {
      const std::string url = address == default_bus_address
                                  ? fmt::format("ecc://{}", name)
                                  : fmt::format("ecc://{}:{}", name, address);
      found.push_back({url, "/dev/" + name, node, secure_element::Link::I2c, address});
    }
  }
  for (const auto& port : serial_ports) {
    // A URL names a node directly under /dev; any other path is shown as it is.
    const std::string_view rest =
        std::string_view(port).substr(std::min<std::size_t>(5, port.size()));
    const bool named =
        port.starts_with("/dev/") && !rest.empty() && rest.find('/') == std::string_view::npos;
    found.push_back(
        {named ? fmt::format("ecc://{}", rest) : port, port, port, secure_element::Link::Swi, 0});
  }
  return found;
}

std::optional<Error> no_i2c_bus(const std::vector<Place>& places) {
  const bool bus = std::any_of(places.begin(), places.end(), [](const Place& place) {
    return place.link == secure_element::Link::I2c;
  });
  if (bus) return std::nullopt;
  return Error(Kind::NoDevice,
               "no I2C bus: there is no /dev/i2c-<n> node; the kernel makes one for each I2C "
               "adapter once the i2c-dev module is loaded (modprobe i2c-dev)");
}

Result<ecc::Status> probe(const Place& place,
                          const std::shared_ptr<secure_element::System>& system) {
  trace::line("detect", "looking at {} ({})", place.device, place.node);
  if (place.link == secure_element::Link::Swi) {
    if (auto free = check_port_free(place, *system); !free) return fail(free.error());
  }
  auto transport =
      secure_element::TransportProtocol::open(place.link, place.node, place.address, system);
  if (!transport) return fail(open_failure(place, transport.error()));
  // Declared before the claim, so that the node is released before it is closed.
  std::shared_ptr<keys::ecc608::EccHandle> chip;
  secure_element::Ecc ecc(std::move(*transport), place.shown_path);
  // Taken at once or not at all: another process's run is never waited for. Held to the end;
  // the status below takes the node again through the same open file, which never waits.
  const auto claim = secure_element::claim_device(ecc.transport().file(), place.shown_path,
                                                  std::chrono::milliseconds(0));
  if (!claim) {
    if (claim.error().kind() != secure_element::Error::Kind::Busy)
      return fail(Error::from(claim.error()));
    return fail(Error(Kind::DeviceBusy,
                      fmt::format("{} is in use by another process; skipped", place.shown_path)));
  }
  const auto answer = ecc.transport().wake_and_check();
  if (!answer) {
    const auto& error = answer.error();
    if (error.kind() != secure_element::Error::Kind::IoError) return fail(Error::from(error));
    return fail(Error(Kind::BusError,
                      fmt::format("the bus failed at bus address {}", place.address),
                      Error(Kind::BusError, secure_element::describe_link_failure(
                                                error.io_error(), place.shown_path))));
  }
  if (*answer == secure_element::WakeAnswer::Nothing) return fail(no_answer(place));
  chip = std::make_shared<keys::ecc608::EccHandle>(std::move(ecc));
  const ecc::Device device(ecc::Target{place.shown_path, place.address, 0}, chip);
  return device.get_status();
}

}  // namespace tarnwick::detect
