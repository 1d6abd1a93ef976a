#pragma once

#include <cstdint>
#include <keys/keypair.hpp>
#include <map>
#include <memory>
#include <optional>
#include <secure_element/system.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/device/before_change.hpp"
#include "tarnwick/device/ecc.hpp"
#include "tarnwick/device/file.hpp"
#include "tarnwick/device/test_outcome.hpp"
#include "tarnwick/device/tpm.hpp"
#include "tarnwick/device/uri.hpp"
#include "tarnwick/error.hpp"
#include "tarnwick/json.hpp"

namespace tarnwick {

// Information and configuration records of every device kind, written as the inner record.
using Info = std::variant<ecc::Info, file::Info, tpm2::Info>;
using Config = std::variant<ecc::Config, file::Config, tpm2::Config>;
using Status = std::variant<ecc::Status, file::Status, tpm2::Status>;
Result<json::Record> to_record(const Info& info);
Result<json::Record> to_record(const Config& config);
// The key that the call which returned `info` made (a key file info created), if any: it is not
// in the document, so a command that cannot print the document names it in the error.
std::optional<keys::PublicKey> made_key(const Info& info);

// A device's key pair, and whether the call that returned it made it: a new key in the slot, at
// the handle or in the key file (also a missing key file created by get_keypair(false)).
struct KeypairInUse {
  keys::Keypair keypair;
  bool made = false;
};

// A self-test of any device kind; it carries all it needs and runs without the device.
class Test {
 public:
  Test(ecc::Test test) : repr_(test) {}              // NOLINT(google-explicit-constructor)
  Test(file::Test test) : repr_(std::move(test)) {}  // NOLINT(google-explicit-constructor)
  Test(tpm2::Test test) : repr_(std::move(test)) {}  // NOLINT(google-explicit-constructor)

  std::string name() const;
  Result<TestOutcome> run() const;

 private:
  std::variant<ecc::Test, file::Test, tpm2::Test> repr_;
};

// The security device named by a device URL.
class Device {
 public:
  Device(ecc::Device device) : repr_(std::move(device)) {}   // NOLINT(google-explicit-constructor)
  Device(file::Device device) : repr_(std::move(device)) {}  // NOLINT(google-explicit-constructor)
  Device(tpm2::Device device) : repr_(std::move(device)) {}  // NOLINT(google-explicit-constructor)

  // "ecc://host[:address][?slot=n]" -> secure element on /dev/host, opened through `system`;
  // "file://host/abs/path" or "/abs/path" (or an authority alone) -> key file (`system` unused).
  // An authority alone ("i2c-1", "unit.key") gives the empty path, which names no file: config
  // shows it, and every operation that needs the file refuses it with the text most likely meant
  // (see bare_device_text.hpp), creating and writing nothing.
  // The text is parsed once; nothing is opened before it has passed every check. Errors:
  //   invalid device url "<text>": InvalidUri(<kind>)   not a URI of the accepted forms
  //   invalid device url "<text>"                       a scheme other than "ecc" or "file"
  //   invalid device url "<text>": a key-file path may not contain "?" or "#"
  //                                                     a key file's text with a query or fragment
  //   invalid device url "<text>": a file:// URL's path may not contain "%" (escapes are not
  //   decoded; give the key file's path itself)        a bare path keeps its "%"
  //   the bus address and "slot" errors, "missing ecc device path", the chip's open failure,
  //   a key-file path that file::check_key_file refuses.
  // "tpm://tpmrmN", "tpm://tpmN", "tpm://localhost/abs/socket" [?handle=0x81XXXXXX] -> TPM,
  // opened through `tpm_system` (the operating system's when null); the URL's errors are
  // tpm2::Target::from_url's, then the driver's open failure.
  static Result<Device> from_str(std::string_view text,
                                 std::shared_ptr<secure_element::System> system,
                                 std::shared_ptr<::tpm::System> tpm_system = nullptr);

  // Asked right before any operation below changes the device: a chip's provision and key
  // generation before they send anything, a key file's creation or replacement before it is
  // written. An error it returns is the operation's, and nothing has changed.
  void set_before_change(BeforeChange check);

  Result<Info> get_info() const;
  Result<keys::Keypair> get_keypair(bool create) const;
  // get_keypair(create), and whether it made the key pair.
  Result<KeypairInUse> use_keypair(bool create) const;
  // The key pair the device holds now, for the commands that prove or certify it; nothing is
  // created or written. A chip reads its slot's key as get_keypair(false) does; a key file that
  // does not exist is the operating system's error. Refused when its key string names another key
  // (a P-256 point from a key file that is not compactable), with kind BadKeyFile:
  //   the key pair's P-256 point is not compactable, so its key string names another key
  Result<keys::Keypair> get_existing_keypair() const;
  Result<keys::Keypair> provision() const;
  Result<Config> get_config() const;
  // What the device is and how far it has come; nothing is created, written, locked or
  // generated (see ecc::Device::get_status and file::Device::get_status).
  Result<Status> get_status() const;
  // A secure element's slot above 15 is refused (see ecc::Device). `sign_count`: a chip's sign
  // test passes after that many signatures instead of running until the chip fails; the key-file
  // tests do not look at it.
  Result<std::vector<Test>> get_tests(
      std::optional<std::uint32_t> sign_count = std::nullopt) const;

  const std::variant<ecc::Device, file::Device, tpm2::Device>& repr() const { return repr_; }

 private:
  std::variant<ecc::Device, file::Device, tpm2::Device> repr_;
  BeforeChange before_change_;
};

// The key-file path a URI names: its path; "/" for a scheme with an empty path; empty for an
// authority alone. (Device::from_str refuses a key file's URI with a query or fragment first.)
std::string key_file_path(const Uri& uri);

}  // namespace tarnwick
