/*
 * Turns a text into three words by hashing it with MD5, folding the 16 digest bytes into three
 * one-byte indices and looking each one up in a fixed list of 256 words. The path runs from
 * from_str through from_indices to the private constructor, which keeps views of the words and
 * copies none; to_string then joins them into an owned string. The lists are compile-time
 * constants and each from_str call makes its own hash object, so calls share no state that
 * changes. The hash, the grouping of its bytes and the word order together decide which name a
 * text gets.
 */
#include "animal_name/animal_name.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <botan/hash.h>

namespace animal_name {
namespace {

// The index of every word is part of the naming format: repeated words stay where they are, since
// removing one would shift every later word and rename keys.
constexpr std::array<std::string_view, 256> adjectives = {
    "attractive", "bald", "beautiful", "rare", "clean", "dazzling", "lucky", "elegant", "fancy",
    "fit", "fantastic", "glamorous", "gorgeous", "handsome", "long", "magnificent", "muscular",
    "plain", "able", "quaint", "scruffy", "innocent", "short", "skinny", "acrobatic", "tall",
    "proper", "alert", "lone", "agreeable", "ambitious", "brave", "calm", "delightful", "eager",
    "faithful", "gentle", "happy", "jolly", "kind", "lively", "nice", "obedient", "polite", "proud",
    "silly", "thankful", "winning", "witty", "wonderful", "zealous", "expert", "amateur", "clumsy",
    "amusing", "vast", "fierce", "real", "helpful", "itchy", "atomic", "basic", "mysterious",
    "blurry", "perfect", "best", "powerful", "interesting", "decent", "wild", "jovial", "genuine",
    "broad", "brisk", "brilliant", "curved", "deep", "flat", "high", "hollow", "low", "narrow",
    "refined", "round", "shallow", "skinny", "square", "steep", "straight", "wide", "big",
    "colossal", "clever", "gigantic", "great", "huge", "immense", "large", "little", "mammoth",
    "massive", "micro", "mini", "petite", "puny", "scrawny", "short", "small", "polished", "teeny",
    "tiny", "crazy", "dancing", "custom", "faint", "harsh", "formal", "howling", "loud", "melodic",
    "noisy", "upbeat", "quiet", "dandy", "raspy", "rhythmic", "daring", "zany", "digital", "dizzy",
    "exotic", "fun", "furry", "hidden", "ancient", "brief", "early", "fast", "future", "late",
    "long", "modern", "old", "prehistoric", "zesty", "rapid", "short", "slow", "swift", "young",
    "acidic", "bitter", "cool", "creamy", "keen", "tricky", "fresh", "special", "unique", "hot",
    "magic", "main", "nutty", "pet", "mythical", "ripe", "wobbly", "salty", "savory", "sour",
    "spicy", "bright", "stale", "sweet", "tangy", "tart", "rich", "rural", "urban", "breezy",
    "bumpy", "chilly", "cold", "cool", "cuddly", "damaged", "damp", "restless", "dry", "flaky",
    "fluffy", "virtual", "merry", "hot", "icy", "shiny", "melted", "joyous", "rough", "shaggy",
    "sharp", "radiant", "sticky", "strong", "soft", "uneven", "warm", "feisty", "cheery",
    "energetic", "abundant", "macho", "glorious", "mean", "quick", "precise", "stable", "spare",
    "sunny", "trendy", "shambolic", "striped", "boxy", "generous", "tame", "joyful", "festive",
    "bubbly", "soaring", "orbiting", "sparkly", "smooth", "docile", "original", "electric", "funny",
    "passive", "active", "cheesy", "tangy", "blunt", "dapper", "bent", "curly", "oblong", "sneaky",
    "overt", "careful", "jumpy", "bouncy", "recumbent", "cheerful", "droll", "odd", "suave",
    "sleepy",
};

// The stated size guards the list in one direction only: a 257th word does not compile, but a
// missing word does, and leaves an empty view at index 255. Replacing a word renames the texts
// that land on its index, while inserting or deleting one also moves the words behind it. This
// list has no repeated word, so two different colour indices give two different names.
constexpr std::array<std::string_view, 256> colours = {
    "white", "pearl", "alabaster", "snowy", "ivory", "cream", "cotton", "chiffon", "lace",
    "coconut", "linen", "bone", "daisy", "powder", "frost", "porcelain", "parchment", "velvet",
    "tan", "beige", "macaroon", "hazel", "felt", "metal", "gingham", "sand", "sepia", "latte",
    "vinyl", "glass", "hazelnut", "canvas", "wool", "yellow", "golden", "daffodil", "flaxen",
    "butter", "lemon", "mustard", "tartan", "blue", "cloth", "fiery", "banana", "plastic", "dijon",
    "honey", "blonde", "pineapple", "orange", "tangerine", "marigold", "cider", "rusty", "ginger",
    "tiger", "bronze", "fuzzy", "opaque", "clay", "carrot", "corduroy", "ceramic", "marmalade",
    "amber", "sandstone", "concrete", "red", "cherry", "hemp", "merlot", "garnet", "crimson",
    "ruby", "scarlet", "burlap", "brick", "bamboo", "mahogany", "blood", "sangria", "berry",
    "currant", "blush", "candy", "lipstick", "pink", "rose", "fuchsia", "punch", "watermelon",
    "rouge", "coral", "peach", "strawberry", "rosewood", "lemonade", "taffy", "bubblegum", "crepe",
    "hotpink", "purple", "mauve", "violet", "boysenberry", "lavender", "plum", "magenta", "lilac",
    "grape", "eggplant", "eggshell", "iris", "heather", "amethyst", "raisin", "orchid", "mulberry",
    "carbon", "slate", "sky", "navy", "indigo", "cobalt", "cedar", "ocean", "azure", "cerulean",
    "spruce", "stone", "aegean", "denim", "admiral", "sapphire", "arctic", "green", "chartreuse",
    "juniper", "sage", "lime", "fern", "olive", "emerald", "pear", "mossy", "shamrock", "seafoam",
    "pine", "mint", "seaweed", "pickle", "pistachio", "basil", "brown", "coffee", "chrome",
    "peanut", "carob", "hickory", "wooden", "pecan", "walnut", "caramel", "gingerbread", "syrup",
    "chocolate", "tortilla", "umber", "tawny", "brunette", "cinnamon", "glossy", "teal", "grey",
    "shadow", "graphite", "iron", "pewter", "cloud", "silver", "smoke", "gauze", "ash", "foggy",
    "flint", "charcoal", "pebble", "lead", "tin", "fossilized", "black", "ebony", "midnight",
    "inky", "oily", "satin", "onyx", "nylon", "fleece", "sable", "jetblack", "coal", "mocha",
    "obsidian", "jade", "cyan", "leather", "maroon", "carmine", "aqua", "chambray", "holographic",
    "laurel", "licorice", "khaki", "goldenrod", "malachite", "mandarin", "mango", "taupe",
    "aquamarine", "turquoise", "vermilion", "saffron", "cinnabar", "myrtle", "neon", "burgundy",
    "tangelo", "topaz", "wintergreen", "viridian", "vanilla", "paisley", "raspberry", "tweed",
    "pastel", "opal", "menthol", "champagne", "gunmetal", "infrared", "ultraviolet", "rainbow",
    "mercurial", "clear", "misty", "steel", "zinc", "citron", "cornflower", "lava", "quartz",
    "honeysuckle", "chili",
};

// "raccoon" stands at 148 and again at 212, so both indices give the same animal. Words also recur
// across the lists: colour 56 and animal 31 are both "tiger", so "bald-tiger-tiger" is a possible
// name, and only a word's place in the name tells which list it came from.
constexpr std::array<std::string_view, 256> animals = {
    "alligator", "bee", "bird", "camel", "cat", "cheetah", "chicken", "cow", "dog", "corgi",
    "eagle", "elephant", "fish", "fox", "toad", "giraffe", "hippo", "kangaroo", "kitten", "lobster",
    "monkey", "octopus", "pig", "puppy", "rabbit", "rat", "scorpion", "seal", "sheep", "snail",
    "spider", "tiger", "turtle", "newt", "tadpole", "frog", "tarantula", "albatross", "blackbird",
    "canary", "crow", "cuckoo", "dove", "pigeon", "falcon", "finch", "flamingo", "goose", "seagull",
    "hawk", "jay", "mockingbird", "kestrel", "kookaburra", "mallard", "nightingale", "nuthatch",
    "ostrich", "owl", "parakeet", "parrot", "peacock", "pelican", "penguin", "pheasant", "piranha",
    "raven", "robin", "rooster", "sparrow", "stork", "swallow", "swan", "swift", "turkey",
    "vulture", "woodpecker", "wren", "butterfly", "barbel", "carp", "cod", "crab", "eel",
    "goldfish", "haddock", "halibut", "jellyfish", "perch", "pike", "mantaray", "salmon", "sawfish",
    "scallop", "shark", "shell", "shrimp", "trout", "ant", "aphid", "beetle", "caterpillar",
    "dragonfly", "cricket", "fly", "grasshopper", "ladybug", "millipede", "moth", "wasp",
    "anteater", "antelope", "armadillo", "badger", "bat", "beaver", "bull", "chimpanzee",
    "dachshund", "deer", "dolphin", "elk", "moose", "gazelle", "gerbil", "goat", "bear", "hamster",
    "hare", "hedgehog", "horse", "hyena", "lion", "llama", "lynx", "mammoth", "marmot", "mink",
    "mole", "mongoose", "mouse", "mule", "otter", "panda", "platypus", "pony", "porcupine", "puma",
    "raccoon", "reindeer", "rhino", "skunk", "sloth", "squirrel", "weasel", "snake", "wolf",
    "zebra", "boa", "chameleon", "copperhead", "cottonmouth", "crocodile", "rattlesnake", "gecko",
    "iguana", "lizard", "python", "salamander", "sidewinder", "whale", "tortoise", "lemur", "rook",
    "koala", "donkey", "ferret", "tardigrade", "orca", "okapi", "liger", "unicorn", "dragon",
    "squid", "ape", "gorilla", "baboon", "cormorant", "mantis", "tapir", "capybara", "pangolin",
    "opossum", "wombat", "aardvark", "starfish", "shetland", "narwhal", "worm", "hornet", "viper",
    "stallion", "jaguar", "panther", "bobcat", "leopard", "osprey", "cougar", "dalmatian",
    "terrier", "duck", "sealion", "raccoon", "chipmunk", "loris", "poodle", "orangutan", "gibbon",
    "meerkat", "huskie", "barracuda", "bison", "caribou", "chinchilla", "coyote", "crane",
    "dinosaur", "lark", "griffin", "yeti", "troll", "seahorse", "walrus", "yak", "wolverine",
    "boar", "alpaca", "porpoise", "manatee", "guppy", "condor", "cyborg", "cobra", "locust",
    "mandrill", "oyster", "urchin", "quail", "sardine", "ram", "starling", "wallaby", "buffalo",
    "goblin", "tuna", "mustang",
};

}  // namespace

// The indices are not kept, so names compare by their words: adjectives 14 and 140 are both
// "long", and names made from them are equal if colour and animal agree.
AnimalName AnimalName::from_indices(std::uint8_t adjective, std::uint8_t colour,
                                    std::uint8_t animal) {
  // operator[] does not check its index and needs no check here: a std::uint8_t holds 0 to 255 and
  // each list has 256 entries. A shorter list or a wider parameter type would break that.
  return AnimalName(adjectives[adjective], colours[colour], animals[animal]);
}

// Runs in three steps: hash the whole text, fold the digest into one index per list, and leave the
// lookup to from_indices. An empty text takes the same path, since MD5 defines a digest for no
// input: its indices are 19, 223 and 185, which give "quaint-vermilion-gorilla".
AnimalName AnimalName::from_str(std::string_view text) {
  // create_or_throw throws instead of returning a null pointer, so the result is used without a
  // check. MD5 only spreads texts over the names here, but it is part of the naming rule: another
  // hash would give other names.
  const auto md5 = Botan::HashFunction::create_or_throw("MD5");
  // Botan takes unsigned bytes, hence the cast. The length goes along with the pointer because a
  // string_view need not end in a NUL and may hold one inside, which is hashed like any other
  // byte.
  md5->update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // An MD5 digest is 16 bytes long, so d[15] below is its last byte.
  const auto d = md5->final();
  // Five, five and six digest bytes folded by exclusive or.
  const auto i1 = static_cast<std::uint8_t>(d[0] ^ d[1] ^ d[2] ^ d[3] ^ d[4]);
  // The operands of ^ are promoted to int, but the exclusive or of bytes stays within 0 to 255, so
  // the cast loses nothing. For "abc" these bytes are d2 4f b0 d6 96: d2 ^ 4f = 9d, ^ b0 = 2d, ^
  // d6 = fb, ^ 96 = 6d, which is 109, "lilac".
  const auto i2 = static_cast<std::uint8_t>(d[5] ^ d[6] ^ d[7] ^ d[8] ^ d[9]);
  // Sixteen bytes do not divide by three, so this group takes the one left over and every digest
  // byte counts towards a word. For "abc", 3f 7d 28 e1 7f 72 folds to 86 in hex, which is 134,
  // "lynx".
  const auto i3 = static_cast<std::uint8_t>(d[10] ^ d[11] ^ d[12] ^ d[13] ^ d[14] ^ d[15]);
  // Three indices make 256 * 256 * 256 = 16,777,216 combinations, but fewer distinct names, since
  // some words repeat.
  return from_indices(i1, i2, i3);
}

// No word in the lists holds a hyphen, so the result can be split back into its three words at the
// two hyphens.
std::string AnimalName::to_string() const {
  std::string out;
  // The 2 counts the hyphens: "micro-lilac-lynx" takes 5 + 5 + 4 + 2 = 16 characters. Reserving
  // only avoids regrowth while appending; the text would be the same without it.
  out.reserve(adjective_.size() + colour_.size() + animal_.size() + 2);
  out.append(adjective_).append("-").append(colour_).append("-").append(animal_);
  return out;
}

}  // namespace animal_name
