#pragma once

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include <botan/rng.h>

namespace keys::test_support {

// Hands out exactly the bytes it was given, in order, and throws once they are used up, so a test
// sees both what a generator drew and that it drew nothing more.
class ScriptedRng final : public Botan::RandomNumberGenerator {
 public:
  explicit ScriptedRng(const std::vector<std::vector<std::uint8_t>>& draws) {
    for (const auto& d : draws) bytes_.insert(bytes_.end(), d.begin(), d.end());
  }
  void randomize(std::uint8_t output[], std::size_t length) override {
    if (length > bytes_.size()) throw std::runtime_error("scripted random bytes used up");
    for (std::size_t i = 0; i < length; ++i) {
      output[i] = bytes_.front();
      bytes_.pop_front();
    }
    drawn_ += length;
  }
  bool accepts_input() const override { return false; }
  void add_entropy(const std::uint8_t[], std::size_t) override {}
  std::string name() const override { return "scripted"; }
  void clear() override {}
  bool is_seeded() const override { return true; }

  std::size_t drawn() const { return drawn_; }
  std::size_t left() const { return bytes_.size(); }

 private:
  std::deque<std::uint8_t> bytes_;
  std::size_t drawn_ = 0;
};

}  // namespace keys::test_support
