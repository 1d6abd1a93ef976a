#pragma once

#include <secure_element/key_config.hpp>
#include <secure_element/slot_config.hpp>

#include "tarnwick/json.hpp"

// The records of the chip's configuration words, as the config command prints them.
namespace tarnwick::ecc {

// {"external_signatures", "internal_signatures", "ecdh_operation", "ecdh_write_slot"}, booleans.
json::Record to_record(secure_element::ReadKey read_key);
// {"secret", "encrypt_read", "limited_use", "no_mac", "read_key": {...}, "write_config",
//  "write_key"}; the two write fields as numbers 0-15.
json::Record to_record(secure_element::SlotConfig config);
// {"auth_key", "intrusion_disable", "x509_index", "private", "pub_info", "key_type" ("ecc" or
//  "notecc"), "lockable", "req_random", "req_auth"}.
json::Record to_record(secure_element::KeyConfig config);

}  // namespace tarnwick::ecc
