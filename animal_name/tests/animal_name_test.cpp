/*
 * Pins the naming rule from both ends: known MD5 digests check the path from text to name, and
 * chosen indices check the word lists without any hashing. A last test walks all 256 indices to
 * check the form of the words. A failure here means that names already given to texts would
 * change.
 */
#include "animal_name/animal_name.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace animal_name {
namespace {

struct NameCase {
  std::string text;
  std::string name;
};

class NameOfText : public testing::TestWithParam<NameCase> {};

TEST_P(NameOfText, IsDerivedFromTheMd5Fold) {
  EXPECT_EQ(AnimalName::from_str(GetParam().text).to_string(), GetParam().name);
}

// "abc": MD5 900150983cd24fb0d6963f7d28e17f72 folds to 101, 109, 134.
// "": MD5 d41d8cd98f00b204e9800998ecf8427e folds to 19, 223, 185.
INSTANTIATE_TEST_SUITE_P(KnownDigests, NameOfText,
                         testing::Values(NameCase{"abc", "micro-lilac-lynx"},
                                         NameCase{"", "quaint-vermilion-gorilla"}));

// Compares whole names, which works because these texts differ from "abc" in their folded indices
// as well as in their digests; in general two texts can share a name.
TEST(AnimalName, TakesTheTextByteForByte) {
  // Case, a trailing space and an embedded NUL all change the digest.
  const std::string base = AnimalName::from_str("abc").to_string();
  EXPECT_NE(AnimalName::from_str("Abc").to_string(), base);
  EXPECT_NE(AnimalName::from_str("abc ").to_string(), base);
  // The length 4 keeps the NUL: without it the string would be built from a C string and end at
  // "abc", equal to the base text.
  EXPECT_NE(AnimalName::from_str(std::string("abc\0", 4)).to_string(), base);
}

struct IndexCase {
  std::uint8_t adjective, colour, animal;
  const char* name;
};

class NameOfIndices : public testing::TestWithParam<IndexCase> {};

TEST_P(NameOfIndices, PicksTheWordAtThatIndex) {
  const auto& c = GetParam();
  EXPECT_EQ(AnimalName::from_indices(c.adjective, c.colour, c.animal).to_string(), c.name);
}

// The rows for 0 and 255 fix both ends of each list; a list one word short would end in an empty
// word at 255. The repeat rows name both places of a word, such as "long" at 14 and 140.
INSTANTIATE_TEST_SUITE_P(
    ListEndsAndRepeats, NameOfIndices,
    testing::Values(IndexCase{0, 0, 0, "attractive-white-alligator"},
                    IndexCase{255, 255, 255, "sleepy-chili-mustang"},
                    // Repeated words keep their places, so later words are not shifted.
                    IndexCase{14, 1, 148, "long-pearl-raccoon"},
                    IndexCase{140, 2, 212, "long-alabaster-raccoon"},
                    IndexCase{22, 3, 149, "short-snowy-reindeer"},
                    IndexCase{106, 4, 211, "short-ivory-sealion"},
                    IndexCase{146, 5, 213, "short-cream-chipmunk"},
                    IndexCase{23, 6, 1, "skinny-cotton-bee"},
                    IndexCase{85, 7, 2, "skinny-chiffon-bird"},
                    IndexCase{152, 8, 3, "cool-lace-camel"},
                    IndexCase{183, 9, 4, "cool-coconut-cat"},
                    IndexCase{159, 10, 5, "hot-linen-cheetah"},
                    IndexCase{193, 11, 6, "hot-bone-chicken"},
                    IndexCase{174, 12, 7, "tangy-daisy-cow"},
                    IndexCase{239, 223, 185, "tangy-vermilion-gorilla"},
                    IndexCase{101, 109, 134, "micro-lilac-lynx"}));

TEST(AnimalName, EveryWordIsLowercaseAsciiOfThreeToElevenLetters) {
  std::set<std::string> colours;
  // The counter is an int because a std::uint8_t wraps from 255 to 0 and would never end the loop.
  for (int i = 0; i < 256; ++i) {
    const auto b = static_cast<std::uint8_t>(i);
    const auto name = AnimalName::from_indices(b, b, b);
    for (const auto word : {name.adjective(), name.colour(), name.animal()}) {
      // The lower bound also catches a list with too few words, whose last entries would be empty
      // views.
      EXPECT_GE(word.size(), 3u) << i;
      EXPECT_LE(word.size(), 11u) << i;
      EXPECT_EQ(word.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string_view::npos) << i;
    }
    colours.emplace(name.colour());
  }
  // A set drops duplicates, so 256 entries prove that the colours are all different.
  EXPECT_EQ(colours.size(), 256u) << "the colour list has no repeats";
}

}  // namespace
}  // namespace animal_name
