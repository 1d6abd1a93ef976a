#pragma once

#include <memory>

#include "secure_element/system.hpp"

namespace secure_element {

// Wraps `inner` so that every call goes to the trace ("sys" lines) with its arguments and its
// result: the path and flags of an open, the i2c-dev request by name with the messages of a
// combined transfer (bytes written, and bytes read once the call returned), the bytes of every
// read and write, and on failure the errno name and text. Results pass through unchanged.
std::shared_ptr<System> traced(std::shared_ptr<System> inner);

}  // namespace secure_element
