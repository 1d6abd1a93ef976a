#pragma once

#include <functional>

#include "tarnwick/error.hpp"

namespace tarnwick {

// Asked right before a device is changed (a chip written, locked or given a key, a key file
// created or replaced); an error stops the operation there, with nothing changed.
using BeforeChange = std::function<Result<void>()>;

}  // namespace tarnwick
