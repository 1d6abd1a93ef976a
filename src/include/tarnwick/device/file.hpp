#pragma once

#include <cstdint>
#include <optional>
#include <keys/keypair.hpp>
#include <span>
#include <string>
#include <vector>

#include "tarnwick/device/before_change.hpp"
#include "tarnwick/device/key_file_path.hpp"
#include "tarnwick/device/key_file_store.hpp"
#include "tarnwick/device/test_outcome.hpp"
#include "tarnwick/error.hpp"
#include "tarnwick/json.hpp"

// The key-file device: a software key pair kept in a file stands in for the chip. Every operation
// opens the file anew; nothing stays open between operations. Operating-system errors come back
// as their own text, key-layer errors unchanged.
namespace tarnwick::file {

struct Info {
  std::string type;  // "ed25519" or "ecc_compact"
  std::string path;
  // The key of the key file this call created; it is not in the document, but a command that
  // cannot print the document names it.
  std::optional<keys::PublicKey> made{};
};

struct Config {
  std::string path;
};

// A key file's state: no file at the path ("absent"), or the key it holds ("key").
struct Status {
  std::optional<keys::PublicKey> key;  // nothing when absent
  std::string key_type;                // "ed25519" or "ecc_compact" when a key is there
};

// {"type": ..., "path": ...} / {"path": ...}; fails with "path contains invalid UTF-8
// characters" for a path that is not UTF-8.
Result<json::Record> to_record(const Info& info);
Result<json::Record> to_record(const Config& config);

// One self-test of a key file. None of them creates or writes the file.
struct Test {
  // MinerKey: the file holds a key pair whose key string can be printed (the unit's identity);
  // Sign: a signature it makes verifies; Ecdh: a key agreement with it matches the peer's.
  enum class Kind { MinerKey, Sign, Ecdh };
  Kind kind;
  std::string path;

  // "miner_key(<path>)", "sign(<path>)", "ecdh(<path>)"; bytes of the path that are not UTF-8
  // shown as U+FFFD.
  std::string name() const;
  // miner_key: passes with the key string. sign: signs "hello world", verifies, passes with "ok".
  // ecdh: agrees a secret with a fresh ecc_compact key pair both ways; "ok" when equal, else the
  // expected/found outcome with both secrets in hex. Loading errors and key-layer errors come back
  // as errors.
  Result<TestOutcome> run() const;
};

// A key pair read back from its key file, and whether the call wrote it there first.
struct StoredKeypair {
  keys::Keypair keypair;
  bool made = false;
};

struct Device {
  std::string path;  // bytes as the operating system takes them; not necessarily UTF-8
  BeforeChange before_change{};  // asked before the file is created or replaced, when set
  // The device text the path came from, for the refusals of the empty path, which a text
  // without a scheme and without a leading "/" gives ("i2c-1"): it names no file.
  std::string text{};

  // The stored key pair. A new ed25519 key pair (main network) is written first when `create`
  // is set or the file's metadata cannot be read, once before_change allows it; the result is
  // always the one read back. A path that check_key_file refuses is neither read nor written;
  // the empty path neither, with the operating system's answer for it ("No such file or
  // directory", caused by "writing ") and the device text most likely meant as a further cause.
  Result<keys::Keypair> get_keypair(bool create) const;
  // get_keypair, and whether it wrote the key pair.
  Result<StoredKeypair> get_stored_keypair(bool create) const;
  // The stored key pair; nothing is created or written. The empty path is refused as in
  // get_keypair, with "reading " for "writing ".
  Result<keys::Keypair> get_existing_keypair() const;
  // get_keypair(false), then its key type and the path (a missing file is created).
  Result<Info> get_info() const;
  // The path alone; the file is not touched.
  Config get_config() const;
  // Absent when nothing is at the path; otherwise the stored key, with the same errors as
  // get_info for a file that cannot be read or decoded. Nothing is created or written. The
  // empty path is refused with kind Usage (see names_no_key_file): it is not a missing file.
  Result<Status> get_status() const;
  // miner_key, sign, ecdh, in this order.
  std::vector<Test> get_tests() const;
};

// No key file is longer than this; a longer one is refused without being read whole.
inline constexpr std::size_t max_key_file_size = 256;

// Reads and decodes the key pair stored at `path`. Besides the operating system's errors and the
// decoding errors, refuses what check_key_file refuses (also when the check and the opened file
// disagree: the type is decided on the open file) and a file longer than max_key_file_size:
//   key file "<path>" is longer than 256 bytes, too long for a key
Result<keys::Keypair> load_keypair(const std::string& path);

}  // namespace tarnwick::file
