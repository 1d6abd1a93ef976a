#pragma once

#include <string>
#include <string_view>

#include "tarnwick/output.hpp"

namespace tarnwick::test_support {

// Collects what the program writes to standard output while it lives.
class CapturedOutput {
 public:
  CapturedOutput()
      : scope_([this](std::string_view s) -> Result<void> {
          text += s;
          ++writes;
          return {};
        }) {}
  std::string text;
  int writes = 0;  // how many writes made `text`

 private:
  ScopedOutput scope_;
};

}  // namespace tarnwick::test_support
