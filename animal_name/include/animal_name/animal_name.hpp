#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace animal_name {

// Three words, an adjective, a colour and an animal, derived from a text by a fixed rule: the same
// text always gives the same name. A label for people, not an identifier: texts can share a name.
class AnimalName {
 public:
  // The name of a text, taken byte for byte as given (no terminator, no case or space folding).
  // Cannot fail.
  static AnimalName from_str(std::string_view text);

  // The name of the three list indices (each 0 to 255).
  static AnimalName from_indices(std::uint8_t adjective, std::uint8_t colour, std::uint8_t animal);

  std::string_view adjective() const { return adjective_; }
  std::string_view colour() const { return colour_; }
  std::string_view animal() const { return animal_; }

  // "<adjective>-<colour>-<animal>", nothing before or after; e.g. "micro-lilac-lynx".
  std::string to_string() const;

  bool operator==(const AnimalName&) const = default;

 private:
  AnimalName(std::string_view adjective, std::string_view colour, std::string_view animal)
      : adjective_(adjective), colour_(colour), animal_(animal) {}

  // Views into the built-in word lists, which live for the whole program.
  std::string_view adjective_;
  std::string_view colour_;
  std::string_view animal_;
};

}  // namespace animal_name
