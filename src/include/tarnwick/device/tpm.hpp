#pragma once

#include <cstdint>
#include <keys/keypair.hpp>
#include <keys/public_key.hpp>
#include <keys/tpm.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tpm/system.hpp>
#include <tpm/tpm.hpp>
#include <vector>

#include "tarnwick/device/before_change.hpp"
#include "tarnwick/device/test_outcome.hpp"
#include "tarnwick/device/uri.hpp"
#include "tarnwick/error.hpp"
#include "tarnwick/json.hpp"

// The TPM 2.0 device: the unit's P-256 key lives inside the TPM, made persistent at an owner
// handle. The TPM is opened once per device and shared with the key pairs and tests it hands
// out; every command runs under the handle's lock. Driver errors come back with the decoded
// response code (tpm_error).
namespace tarnwick::tpm2 {

// The first owner persistent handle after the ranges the TCG keeps: 0x8100xxxx for storage
// primaries, 0x8101xxxx for endorsement primaries, 0x8102xxxx for device-identity keys.
inline constexpr std::uint32_t default_handle = 0x81030000;
inline constexpr std::uint32_t first_owner_handle = 0x81000000;
inline constexpr std::uint32_t last_owner_handle = 0x817FFFFF;

// Where a tpm:// URL puts the TPM, and the handle of the unit's key.
struct Target {
  std::string path;     // /dev/tpmrmN, /dev/tpmN or the socket's absolute path
  bool socket = false;  // a simulator's Unix socket rather than a kernel node
  std::uint32_t handle = default_handle;

  // "tpm://tpmrmN", "tpm://tpmN" (N decimal digits) or "tpm://localhost/abs/path", each with an
  // optional query "handle=0x81XXXXXX". `text` is the URL as given, for the errors:
  //   invalid device url "<text>": a TPM is tpm://tpmrmN, tpm://tpmN or
  //   tpm://localhost/<socket path>                    any other host, a port, user information,
  //                                                     a path after a node, a relative path
  //   invalid device url "<text>": handle "<value>" is not 0x and 8 hexadecimal digits
  //   invalid device url "<text>": handle 0x<8 digits> is outside the owner's persistent handles
  //   0x81000000-0x817fffff
  //   invalid device url "<text>": unknown parameter "<name>" for a TPM (only handle)
  //   missing tpm device path                          an empty host, as for the chip
  // All of kind usage.
  static Result<Target> from_url(const Uri& url, std::string_view text);
};

// "0x81030000".
std::string handle_text(std::uint32_t handle);

// The driver's error, with its kind, and a cause line naming the decoded response code when the
// TPM refused a command. error_json reads the code from the error's tpm_code.
Error tpm_error(const ::tpm::Error& error);

struct Info {
  ::tpm::Info tpm;
  std::string path;
};
// {"manufacturer", "manufacturer_id", "vendor", "firmware_version", "spec_level",
//  "spec_revision", "spec_date", "ek_certificate": {"rsa", "ecc"}, "path"}.
json::Record to_record(const Info& info);

// The public area of the key at the handle, when there is one.
struct Config {
  std::uint32_t handle = default_handle;
  std::optional<::tpm::EccPublic> key;  // nothing when empty or not an ECC key
  std::optional<std::uint16_t> type;    // the object's algorithm when something is there
};
// {"handle", "state", "type", "curve", "attributes": [...], "name_alg", "scheme",
//  "auth_policy"}.
json::Record to_record(const Config& config);

// What the handle holds: Empty, this tool's key (Provisioned: the unit key's template, empty
// policy, a point a key string can name) or anything else (Foreign).
enum class KeyState : std::uint8_t { Empty, Provisioned, Foreign };
std::string_view to_string(KeyState state);

struct Status {
  KeyState state = KeyState::Empty;
  std::string path;
  std::uint32_t handle = default_handle;
  std::optional<keys::PublicKey> key;  // Provisioned only
  std::string why_foreign;             // Foreign only: what differs from this tool's key
};
json::Record to_record(const Status& status);

// One self-test of the key at the handle.
struct Test {
  // Template: the key at the handle is this tool's key. Sign: `count` signatures (one without a
  // count) verify on the host. Ecdh: the TPM's shared secret with a fresh host key pair equals
  // the host's.
  enum class Kind : std::uint8_t { Template, Sign, Ecdh };
  Kind kind;
  std::shared_ptr<keys::tpm2::TpmHandle> tpm;
  std::uint32_t handle;
  std::optional<std::uint32_t> count = std::nullopt;

  // "template(0x81030000)", "sign(0x81030000)", "ecdh(0x81030000)".
  std::string name() const;
  Result<TestOutcome> run() const;
};

class Device {
 public:
  // Opens the node or connects to the socket through `system`.
  static Result<Device> open(Target target, std::shared_ptr<::tpm::System> system);
  Device(Target target, std::shared_ptr<keys::tpm2::TpmHandle> tpm)
      : target_(std::move(target)), tpm_(std::move(tpm)) {}

  const Target& target() const { return target_; }

  Result<Info> get_info() const;
  // create false: the key at the handle (not-provisioned when empty, handle-occupied when
  // another key is there). create true: replaces this tool's key at the handle, never another:
  // the new key is made and loaded first, then `before_change` is asked, the old key evicted and
  // the new one made persistent. An empty handle gets a new key as provision would.
  Result<keys::Keypair> get_keypair(bool create, const BeforeChange& before_change = {}) const;
  // Reads the handle. Empty: creates the storage primary, then unit keys under it until one's
  // point is compactable (at most as many draws as the chip's provisioning), asks
  // `before_change`, loads it and makes it persistent; the transient objects are flushed
  // whatever happens. This tool's key: already-provisioned naming it. Another key:
  // handle-occupied. A lost race for the handle (TPM_RC_NV_DEFINED) reads it again and answers
  // as for a key found there.
  Result<keys::Keypair> provision(const BeforeChange& before_change = {}) const;
  Result<Config> get_config() const;
  Result<Status> get_status() const;
  // template, sign, ecdh, in this order; errors only when the TPM cannot be reached.
  Result<std::vector<Test>> get_tests(std::optional<std::uint32_t> count = std::nullopt) const;

 private:
  Target target_;
  std::shared_ptr<keys::tpm2::TpmHandle> tpm_;
};

// The TPM nodes under `root` + "/dev" (tpmrmN first, then tpmN, each in number order), as URLs.
std::vector<std::string> tpm_nodes(const std::string& root);

// What detect shows of a TPM node: its manufacturer and what the default handle holds.
struct Detected {
  std::string device;  // "tpm://tpmrm0"
  std::string manufacturer;
  KeyState state;
};
// Opens the node named by `url` (one of tpm_nodes(root)) under `root`, reads the TPM's
// properties and the default handle. The driver's errors with their kinds (a node the user may
// not open: permission).
Result<Detected> probe(const std::string& root, const std::string& url,
                       std::shared_ptr<::tpm::System> system);

}  // namespace tarnwick::tpm2
