#pragma once

#include <string>
#include <vector>

namespace ecc608_sim {

// Failure of the simulator's own machinery (state file, pseudo-terminal, supervisor), never of the
// simulated chip: the chip answers with status packets instead.
class Error {
 public:
  explicit Error(std::string message, std::string cause = {})
      : message_(std::move(message)), cause_(std::move(cause)) {}

  std::string message() const { return message_; }
  std::vector<std::string> causes() const {
    return cause_.empty() ? std::vector<std::string>{} : std::vector<std::string>{cause_};
  }

 private:
  std::string message_;
  std::string cause_;
};

// "<what>: <strerror(errno)>" as an Error, errno read at the call.
Error errno_error(const std::string& what);

}  // namespace ecc608_sim
