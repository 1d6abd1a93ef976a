/*
 * Lists the I2C bus and serial port nodes in a directory by matching file names, without opening
 * any node. When a device cannot be opened, the same listing goes to the trace, to show which
 * nodes there were to choose from.
 */
#include "tarnwick/device/device_nodes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <trace/trace.hpp>

namespace tarnwick {
namespace {

// "<prefix><digits>", the naming of the kernel's numbered device nodes.
bool numbered(std::string_view name, std::string_view prefix) {
  // The size test matters because all_of is true for an empty range: a bare "i2c-" would otherwise
  // pass as numbered.
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string listed(const std::vector<std::string>& paths) {
  return paths.empty() ? std::string("none") : fmt::format("{}", fmt::join(paths, " "));
}

}  // namespace

DeviceNodes DeviceNodes::find(const std::string& directory) {
  DeviceNodes nodes;
  std::error_code ec;
  // Errors land in ec instead of being thrown. A directory that cannot be opened gives empty
  // lists, and a failure midway keeps the nodes found so far.
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (numbered(name, "i2c-")) {
      nodes.i2c_buses.push_back(it->path().string());
    } else if (numbered(name, "ttyS") || numbered(name, "ttyUSB") || numbered(name, "ttyAMA")) {
      nodes.serial_ports.push_back(it->path().string());
    }
  }
  // Numeric order, so that i2c-2 comes before i2c-10.
  const auto by_number = [](const std::string& a, const std::string& b) {
    // A shorter path has fewer digits when the prefix is the same, so length decides first and
    // text order only breaks ties.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  };
  std::sort(nodes.i2c_buses.begin(), nodes.i2c_buses.end(), by_number);
  std::sort(nodes.serial_ports.begin(), nodes.serial_ports.end(), by_number);
  return nodes;
}

void trace_open_failure(const std::string& path, const Error& failure) {
  // Checked first so that the directory is not scanned when tracing is off.
  if (!trace::on()) return;
  trace::line("device", "cannot open {}: {}", path, failure.one_line());
  const auto nodes = DeviceNodes::find();
  trace::line("device", "I2C buses present: {}", listed(nodes.i2c_buses));
  trace::line("device", "serial ports present: {}", listed(nodes.serial_ports));
}

}  // namespace tarnwick
