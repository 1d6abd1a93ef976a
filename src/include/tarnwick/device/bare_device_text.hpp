#pragma once

#include <string>
#include <string_view>

#include "tarnwick/error.hpp"

// A device text without a scheme and without a leading "/" ("i2c-1", "tpm:tpmrm0", "unit.key")
// reads as an authority alone, which names a key file with the empty path: a file that no
// operation can read or write. The operations that need the file refuse it with the form the
// operator most likely meant.
namespace tarnwick::file {

// The device text most likely meant by such a `text`, and what it names, as one clause:
//   i2c-1, i2c-1:53, ttyS1, ecc:i2c-1  "for a secure element on /dev/i2c-1 use ecc://i2c-1"
//   tpmrm0, tpm0, tpm:tpmrm0           "for a TPM on /dev/tpmrm0 use tpm://tpmrm0"
//   anything else (unit.key)           "for unit.key in <cwd> use <cwd>/unit.key", or, when
//                                      `cwd` is empty, "for a key file give its absolute path"
std::string likely_meant(std::string_view text, std::string_view cwd);

// The refusal of such a text, kind Usage, with the working directory read here:
//   device "<text>" names no key file (a key file is named by its absolute path); <likely_meant>
Error names_no_key_file(std::string_view text);

// `error`, which an operation on the empty path met ("No such file or directory", caused by
// "writing "), with names_no_key_file(text) as its last cause; its message and kind stay.
Error with_likely_meant(const Error& error, std::string_view text);

}  // namespace tarnwick::file
