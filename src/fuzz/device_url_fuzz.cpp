// Device URLs as a user or a factory script types them: URI parsing and writing back, host and
// port, query decoding, the secure-element device's path, address and slot, and a TPM's node,
// socket and handle - all without opening anything (a text with the scheme "ecc" or "tpm" is only
// checked, never handed to a device).

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tarnwick/device/bus_address.hpp"
#include "tarnwick/device/device.hpp"
#include "tarnwick/device/ecc.hpp"
#include "tarnwick/device/tpm.hpp"
#include "tarnwick/device/uri.hpp"
#include "tarnwick/json.hpp"

namespace {

using namespace tarnwick;

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The port as an independent reader sees it: an optional "+", then decimal digits up to 65535.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

void check_uri(std::string_view text, const Uri& uri) {
  FUZZ_CHECK(!text.empty() && text.size() < 65535);
  // Written back it is the text without its fragment, and it reads as the same URI again.
  const std::string written = uri.to_string();
  FUZZ_CHECK(written == text.substr(0, text.find('#')));
  for (char c : written) FUZZ_CHECK(c > 0x20 && c < 0x7F);
  const auto again = Uri::parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->scheme == uri.scheme && again->authority == uri.authority &&
             again->path == uri.path && again->query == uri.query);

  FUZZ_CHECK(uri.path.empty() || uri.path.front() == '/');
  if (uri.scheme) {
    FUZZ_CHECK(!uri.scheme->empty() && uri.scheme->size() <= 64 && text.size() > 3);
    for (char c : *uri.scheme) FUZZ_CHECK(is_scheme_char(c));
    FUZZ_CHECK(uri.authority && !uri.authority->empty());
  }
  if (!uri.authority) {
    FUZZ_CHECK(!uri.host() && !uri.port());
    return;
  }
  const std::string_view authority = *uri.authority;
  const auto host = uri.host();
  FUZZ_CHECK(host.has_value() && authority.find(*host) != std::string_view::npos);
  // The port is the text after the last colon of host and port (user information before an
  // "@" left aside), unless that colon sits inside an IP literal's brackets.
  std::string_view host_port = authority;
  if (const auto at = host_port.rfind('@'); at != std::string_view::npos) host_port.remove_prefix(at + 1);
  const auto colon = host_port.rfind(':');
  const auto bracket = host_port.rfind(']');
  const auto port = uri.port();
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    FUZZ_CHECK(!port);
  } else {
    FUZZ_CHECK(port && *port == host_port.substr(colon + 1));
  }
}

void check_query(std::string_view query) {
  const auto args = QueryParameters::from_query(query);
  for (const auto& [name, value] : args.values()) {
    FUZZ_CHECK(json::is_utf8(name) && json::is_utf8(value));
  }
  const auto slot = args.get("slot", 7);
  const auto it = args.values().find("slot");
  if (it == args.values().end()) {
    FUZZ_CHECK(slot && *slot == 7);
  } else if (slot) {
    FUZZ_CHECK(read_port(it->second) == *slot);
  } else {
    FUZZ_CHECK(slot.error().message().starts_with("invalid uri argument for slot: ParseIntError"));
  }
}

void check_secure_element(const Uri& uri) {
  const auto target = ecc::Target::from_url(uri);
  if (!target) {
    const auto& message = target.error().message();
    FUZZ_CHECK(message == "missing ecc device path" ||
               message.starts_with("invalid uri argument for slot: ") ||
               message.starts_with("invalid bus address \""));
    return;
  }
  FUZZ_CHECK(target->path == "/dev/" + std::string(*uri.host()));
  // A device is only made with an address the bus can carry: decimal, 8 to 119, 96 by default.
  const auto address = bus_address(uri.port());
  FUZZ_CHECK(address && target->address == *address);
  FUZZ_CHECK(target->address >= 8 && target->address <= 119);
}

// A TPM URL is only checked, never opened: a kernel node by its number, a simulator's socket by
// its absolute path, and a handle in the owner's persistent range.
void check_tpm(std::string_view text, const Uri& uri) {
  const auto target = tpm2::Target::from_url(uri, text);
  if (!target) {
    FUZZ_CHECK(target.error().kind() == Error::Kind::Usage);
    const auto& message = target.error().message();
    FUZZ_CHECK(message == "missing tpm device path" ||
               message.starts_with("invalid device url \"" + std::string(text) + "\": "));
    return;
  }
  FUZZ_CHECK(target->handle >= 0x81000000 && target->handle <= 0x817FFFFF);
  const std::string host(*uri.host());
  if (target->socket) {
    FUZZ_CHECK(host == "localhost" && target->path == uri.path && target->path.size() > 1);
    return;
  }
  FUZZ_CHECK(target->path == "/dev/" + host);
  const std::string_view digits = std::string_view(host).substr(host.starts_with("tpmrm") ? 5 : 3);
  FUZZ_CHECK(host.starts_with("tpm") && !digits.empty());
  for (char c : digits) FUZZ_CHECK(c >= '0' && c <= '9');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Query decoding takes any bytes, not only those a URI lets through.
  check_query(text);

  const auto uri = Uri::parse(text);
  if (!uri) {
    const auto device = Device::from_str(text, /*system=*/nullptr);
    FUZZ_CHECK(!device && device.error().message() ==
                              "invalid device url \"" + std::string(text) + "\": InvalidUri(" +
                                  std::string(to_string(uri.error())) + ")");
    return 0;
  }
  check_uri(text, *uri);
  if (uri->query) check_query(*uri->query);
  if (uri->scheme == "ecc") {
    check_secure_element(*uri);
    return 0;
  }
  if (uri->scheme == "tpm") {
    check_tpm(text, *uri);
    return 0;
  }
  // Anything else is decided without touching a device: a key file or an unknown scheme.
  const auto device = Device::from_str(text, /*system=*/nullptr);
  if (!uri->scheme || *uri->scheme == "file") {
    // A "?" or "#" is refused with the text, and a "%" in a file URL's path; otherwise only what
    // the path names is: a place in /dev, or something not a regular file.
    const bool query_or_fragment = text.find_first_of("?#") != std::string_view::npos;
    FUZZ_CHECK(query_or_fragment == (uri->query || uri->fragment));
    if (query_or_fragment) {
      FUZZ_CHECK(!device && device.error().message() ==
                                "invalid device url \"" + std::string(text) +
                                    "\": a key-file path may not contain \"?\" or \"#\"");
      return 0;
    }
    // A file URL's path is not decoded: a "%" in it is refused with the text.
    if (uri->scheme && uri->path.find('%') != std::string::npos) {
      FUZZ_CHECK(!device && device.error().message() ==
                                "invalid device url \"" + std::string(text) +
                                    "\": a file:// URL's path may not contain \"%\" (escapes are "
                                    "not decoded; give the key file's path itself)");
      return 0;
    }
    if (!device) {
      FUZZ_CHECK(device.error().message().starts_with("key file \""));
      return 0;
    }
    const auto* file = std::get_if<file::Device>(&device->repr());
    FUZZ_CHECK(file != nullptr && file->path == key_file_path(*uri));
  } else {
    FUZZ_CHECK(!device &&
               device.error().message() == "invalid device url \"" + std::string(text) + "\"");
  }
  return 0;
}
