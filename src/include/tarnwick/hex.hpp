#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick {

// Bytes written as hexadecimal digits on the command line, as hex::decode reads them: two digits
// per byte, upper or lower case, nothing else (no "0x", no blanks); no digits at all is no bytes.
// `what` names the option in the error:
//   <what> is not hex: it has an odd number of digits (<n>)
//   <what> is not hex: character <i> ('<c>') is not a hex digit      (<i> counted from 1; a byte
//                                                                   that is not printable ASCII
//                                                                   as "byte 0x<hh>")
Result<std::vector<std::uint8_t>> read_hex(std::string_view text, std::string_view what);

}  // namespace tarnwick
