/*
 * Builds the error for a device text that names no key file, with a hint at what the user probably
 * meant. The text is parsed as a URI and its host and port are compared with known schemes and
 * node names; whatever matches nothing is taken for a file name.
 */
#include "tarnwick/device/bare_device_text.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <climits>

#include "tarnwick/device/uri.hpp"

namespace tarnwick::file {

namespace {

// Empty text is refused explicitly, since the search alone would accept it; this keeps "i2c-" and
// "tpm" from counting as nodes.
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The chip's nodes: an I2C adapter or a serial port.
bool is_chip_node(std::string_view name) {
  return (name.starts_with("i2c-") && all_digits(name.substr(4))) ||
         (name.starts_with("tty") && name.size() > 3);
}

bool is_tpm_node(std::string_view name) {
  // "tpmrm0" needs the first test: after "tpm" the rest is "rm0", which is not all digits.
  return (name.starts_with("tpmrm") && all_digits(name.substr(5))) ||
         (name.starts_with("tpm") && all_digits(name.substr(3)));
}

std::string chip(std::string_view node, std::string_view url_rest) {
  return fmt::format("for a secure element on /dev/{} use ecc://{}", node, url_rest);
}

std::string tpm(std::string_view node) {
  return fmt::format("for a TPM on /dev/{} use tpm://{}", node, node);
}

std::string key_file(std::string_view name, std::string_view cwd) {
  // The directory is empty when getcwd failed, so no path can be proposed.
  if (cwd.empty()) return "for a key file give its absolute path";
  // In the root directory the separator is dropped, giving "/key" and not "//key".
  return fmt::format("for {} in {} use {}{}{}", name, cwd, cwd, cwd == "/" ? "" : "/", name);
}

std::string working_directory() {
  std::array<char, PATH_MAX> buffer{};
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return {};
  return buffer.data();
}

}  // namespace

std::string likely_meant(std::string_view text, std::string_view cwd) {
  const auto uri = Uri::parse(text);
  // Text that does not parse leaves host and port empty, so every test below fails and the key
  // file hint is used.
  const std::string_view host = uri ? uri->host().value_or("") : "";
  const std::string_view port = uri ? uri->port().value_or("") : "";
  // "ecc:i2c-1", "tpm:tpmrm0": a scheme without its "//", read as a host and a port.
  if (host == "ecc" && !port.empty()) return chip(port, port);
  if (host == "tpm" && !port.empty()) return tpm(port);
  if (host == "file" && !port.empty()) return key_file(port, cwd);
  if (is_chip_node(host)) return chip(host, text);
  if (is_tpm_node(host)) return tpm(host);
  return key_file(text, cwd);
}

Error names_no_key_file(std::string_view text) {
  return Error(Error::Kind::Usage,
               fmt::format("device \"{}\" names no key file (a key file is named by its absolute "
                           "path); {}",
                           text, likely_meant(text, working_directory())));
}

Error with_likely_meant(const Error& error, std::string_view text) {
  // The kind, message and existing causes are kept; the hint is added as the last cause.
  auto causes = error.causes();
  causes.push_back(names_no_key_file(text).message());
  return Error::chain(error.kind(), error.message(), causes);
}

}  // namespace tarnwick::file
