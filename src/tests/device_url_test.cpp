#include <gtest/gtest.h>

#include <optional>

#include "tarnwick/device/bare_device_text.hpp"
#include "tarnwick/device/device.hpp"

namespace tarnwick {
namespace {

// Key-file URLs and every URL that fails before a chip would be opened.
struct FromStrCase {
  std::string text;
  // Decides which branch the test takes: with a path the error field is not looked at, and with
  // nullopt the whole error report must match.
  std::optional<std::string> key_file;  // set: a key file with this path
  std::string error{};                  // otherwise: the error message
};

class DeviceFromStr : public testing::TestWithParam<FromStrCase> {};

TEST_P(DeviceFromStr, BuildsTheKeyFileOrFails) {
  const auto& c = GetParam();
  const auto device = Device::from_str(c.text, secure_element::linux_system());
  if (c.key_file) {
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // device that was built.
    ASSERT_TRUE(device) << c.text << ": " << device.error().report();
    // get_if gives null when the device holds another alternative, so the next assertion also
    // shows that the text was not taken for a chip.
    const auto* file = std::get_if<file::Device>(&device->repr());
    ASSERT_NE(file, nullptr) << c.text;
    EXPECT_EQ(file->path, *c.key_file) << c.text;
  } else {
    ASSERT_FALSE(device) << c.text;
    EXPECT_EQ(device.error().report(), c.error) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceFromStr,
    testing::Values(
        FromStrCase{"file://localhost/var/lib/key", "/var/lib/key"},
        FromStrCase{"/var/lib/key", "/var/lib/key"},
        FromStrCase{"/var/lib/my%20key", "/var/lib/my%20key"},
        // The text after "?" or "#" would be dropped, and the rest name another file.
        FromStrCase{"/var/lib/key?x=1", std::nullopt,
                    "invalid device url \"/var/lib/key?x=1\": a key-file path may not contain "
                    "\"?\" or \"#\""},
        FromStrCase{"/var/lib/unit#7.key", std::nullopt,
                    "invalid device url \"/var/lib/unit#7.key\": a key-file path may not "
                    "contain \"?\" or \"#\""},
        FromStrCase{"/var/lib/key#", std::nullopt,
                    "invalid device url \"/var/lib/key#\": a key-file path may not contain "
                    "\"?\" or \"#\""},
        FromStrCase{"file://host/var/lib/key?", std::nullopt,
                    "invalid device url \"file://host/var/lib/key?\": a key-file path may not "
                    "contain \"?\" or \"#\""},
        FromStrCase{"file://host?x=1", std::nullopt,
                    "invalid device url \"file://host?x=1\": a key-file path may not contain "
                    "\"?\" or \"#\""},
        // A scheme with an empty path names "/", which is a directory, never a key file.
        FromStrCase{"file://host", std::nullopt,
                    "key file \"/\" is a directory, not a regular file"},
        // Not decoded, "%20" would name a file with "%20" in its name, not a blank.
        FromStrCase{"file://localhost/k/p%20q.key", std::nullopt,
                    "invalid device url \"file://localhost/k/p%20q.key\": a file:// URL's path "
                    "may not contain \"%\" (escapes are not decoded; give the key file's path "
                    "itself)"},
        FromStrCase{"/k/p%20q.key", "/k/p%20q.key"}, FromStrCase{"keyfile", ""},
        FromStrCase{"ecc:i2c-1", ""},
        FromStrCase{"file:///var/lib/key", std::nullopt,
                    "invalid device url \"file:///var/lib/key\": InvalidUri(InvalidFormat)"},
        FromStrCase{"dir/keyfile", std::nullopt,
                    "invalid device url \"dir/keyfile\": InvalidUri(InvalidFormat)"},
        FromStrCase{"", std::nullopt, "invalid device url \"\": InvalidUri(Empty)"},
        FromStrCase{"/my key", std::nullopt,
                    "invalid device url \"/my key\": InvalidUri(InvalidUriChar)"},
        FromStrCase{"ecc://a:1:2", std::nullopt,
                    "invalid device url \"ecc://a:1:2\": InvalidUri(InvalidAuthority)"},
        FromStrCase{"tcp://i2c-1", std::nullopt, "invalid device url \"tcp://i2c-1\""},
        FromStrCase{"ECC://i2c-1", std::nullopt, "invalid device url \"ECC://i2c-1\""},
        FromStrCase{"File://h/k", std::nullopt, "invalid device url \"File://h/k\""},
        // A bad slot is reported before the chip is opened.
        FromStrCase{"ecc://i2c-1?slot=256", std::nullopt,
                    "invalid uri argument for slot: ParseIntError { kind: PosOverflow }"},
        FromStrCase{"ecc://i2c-1?slot=", std::nullopt,
                    "invalid uri argument for slot: ParseIntError { kind: Empty }"},
        FromStrCase{"ecc://i2c-1?slot=-1", std::nullopt,
                    "invalid uri argument for slot: ParseIntError { kind: InvalidDigit }"},
        FromStrCase{"ecc://i2c-1?slot=0x2", std::nullopt,
                    "invalid uri argument for slot: ParseIntError { kind: InvalidDigit }"},
        // In a query "+" stands for a blank.
        FromStrCase{"ecc://i2c-1?slot=+1", std::nullopt,
                    "invalid uri argument for slot: ParseIntError { kind: InvalidDigit }"},
        FromStrCase{"ecc://:96", std::nullopt, "missing ecc device path"},
        // A port that is not a usable bus address is refused before the chip is opened.
        FromStrCase{"ecc://i2c-1:abc", std::nullopt,
                    "invalid bus address \"abc\": not a decimal 7-bit address from 8 to 119"},
        FromStrCase{"ecc://i2c-1:192?slot=1", std::nullopt,
                    "invalid bus address \"192\": 192 is the 8-bit form of the 7-bit address 96; "
                    "write 96"},
        FromStrCase{"ecc://i2c-1:0x35", std::nullopt,
                    "invalid bus address \"0x35\": hexadecimal 0x35 is decimal 53; write 53"}));

// A text without a scheme and without a leading "/" names a key file with the empty path, which
// names nothing: the form most likely meant is derived from what was typed.
TEST(BareDeviceText, SuggestsTheFormMostLikelyMeant) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"i2c-1", "for a secure element on /dev/i2c-1 use ecc://i2c-1"},
      {"i2c-10:53", "for a secure element on /dev/i2c-10 use ecc://i2c-10:53"},
      {"ttyS1", "for a secure element on /dev/ttyS1 use ecc://ttyS1"},
      {"ttyUSB0", "for a secure element on /dev/ttyUSB0 use ecc://ttyUSB0"},
      {"ecc:i2c-0", "for a secure element on /dev/i2c-0 use ecc://i2c-0"},
      {"tpm:tpmrm0", "for a TPM on /dev/tpmrm0 use tpm://tpmrm0"},
      {"tpmrm0", "for a TPM on /dev/tpmrm0 use tpm://tpmrm0"},
      {"tpm0", "for a TPM on /dev/tpm0 use tpm://tpm0"},
      {"unit.key", "for unit.key in /srv/keys use /srv/keys/unit.key"},
      {"file:unit.key", "for unit.key in /srv/keys use /srv/keys/unit.key"},
      // Near misses of the nodes' names are file names.
      {"i2c-", "for i2c- in /srv/keys use /srv/keys/i2c-"},
      {"i2c-x", "for i2c-x in /srv/keys use /srv/keys/i2c-x"},
      {"tty", "for tty in /srv/keys use /srv/keys/tty"},
      {"tpmrm", "for tpmrm in /srv/keys use /srv/keys/tpmrm"},
      {"tpm.key", "for tpm.key in /srv/keys use /srv/keys/tpm.key"},
  };
  // The second argument is the folder that the hint puts a plain file name in; for the names of
  // nodes it plays no part.
  for (const auto& [text, meant] : rows) {
    EXPECT_EQ(file::likely_meant(text, "/srv/keys"), meant) << text;
  }
  // The root folder already ends in a slash, so joining it like other folders would give
  // "//unit.key".
  EXPECT_EQ(file::likely_meant("unit.key", "/"), "for unit.key in / use /unit.key");
  EXPECT_EQ(file::likely_meant("unit.key", ""), "for a key file give its absolute path");
}

struct EccUrlCase {
  std::string text;
  std::string path;
  // The URL's port, read as a decimal 7-bit bus address; 96 when the URL has no port.
  std::uint16_t address;
  // Taken from the query, 0 when it names no slot. A slot above 15 passes at this stage, as 16
  // does below, and is refused only when an operation uses it.
  std::uint8_t slot;
};

class EccUrl : public testing::TestWithParam<EccUrlCase> {};

TEST_P(EccUrl, GivesPathAddressAndSlot) {
  const auto& c = GetParam();
  const auto uri = Uri::parse(c.text);
  ASSERT_TRUE(uri);
  // from_url gets the parsed URI alone and no system to open nodes with, so the buses named in the
  // table need not exist.
  const auto target = ecc::Target::from_url(*uri);
  ASSERT_TRUE(target) << target.error().report();
  EXPECT_EQ(target->path, c.path);
  EXPECT_EQ(target->address, c.address);
  EXPECT_EQ(target->slot, c.slot);
}

// Both ends of the address range, 8 and 119, are accepted. When slot is given twice the last one
// counts, and other parameters, the path and the fragment change nothing. Escapes are decoded
// before the number is read: "%31" is the digit 1, and "%2B16" becomes "+16", whose plus sign is
// accepted, giving 16. A bare "+" would have become a blank and failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, EccUrl,
    testing::Values(EccUrlCase{"ecc://i2c-1", "/dev/i2c-1", 96, 0},
                    EccUrlCase{"ecc://i2c-0:54?slot=3", "/dev/i2c-0", 54, 3},
                    EccUrlCase{"ecc://i2c-0:88?slot=2", "/dev/i2c-0", 88, 2},
                    EccUrlCase{"ecc://i2c-1:8", "/dev/i2c-1", 8, 0},
                    EccUrlCase{"ecc://i2c-1:119", "/dev/i2c-1", 119, 0},
                    EccUrlCase{"ecc://i2c-1?slot=1&slot=2", "/dev/i2c-1", 96, 2},
                    EccUrlCase{"ecc://i2c-1?other=9", "/dev/i2c-1", 96, 0},
                    EccUrlCase{"ecc://i2c-1?slot=%31", "/dev/i2c-1", 96, 1},
                    EccUrlCase{"ecc://i2c-1?slot=%2B16", "/dev/i2c-1", 96, 16},
                    EccUrlCase{"ecc://i2c-1/ignored/path#frag", "/dev/i2c-1", 96, 0},
                    EccUrlCase{"ecc://ttyS1", "/dev/ttyS1", 96, 0}));

TEST(QueryParameters, DecodesFormUrlencodedPairs) {
  // Piece by piece: "a" comes twice and ends as 2, and the gap between the two ampersands adds no
  // entry. In "x+y%21" the plus becomes a blank and %21 an exclamation mark. "%zz" is not an
  // escape and stays as typed. "%FF" decodes to a byte that is not valid UTF-8, so it is replaced
  // by U+FFFD, whose three bytes are EF BF BD.
  const auto args = QueryParameters::from_query("a=1&&b&c=x+y%21&a=2&d=%zz&=e&f=%FF");
  const std::map<std::string, std::string> want{{"a", "2"},   {"b", ""}, {"c", "x y!"},
                                                {"d", "%zz"}, {"", "e"}, {"f", "\xEF\xBF\xBD"}};
  EXPECT_EQ(args.values(), want);
}

TEST(EccDevice, OpeningAMissingChipIsAnEcc608Error) {
  const auto device = Device::from_str("ecc:///", secure_element::linux_system());
  ASSERT_FALSE(device);  // empty authority after "://"
  // This URL is well formed, so it fails only at the node itself. The top message is general and
  // the detail sits in the causes; only their presence is checked, not their text.
  const auto missing =
      Device::from_str("ecc://tarnwick-no-such-bus", secure_element::linux_system());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ecc608 error");
  EXPECT_FALSE(missing.error().causes().empty());
}

TEST(EccDevice, RecordsAreHexAndOrdered) {
  // Four revision bytes, then nine serial bytes. Each byte becomes two lowercase digits with its
  // leading zero kept, so 00 00 60 02 is printed as "00006002".
  const ecc::Info info{{0x00, 0x00, 0x60, 0x02},
                       {0x01, 0x23, 0xab, 0xcd, 0xef, 0x00, 0x11, 0x22, 0xee}};
  EXPECT_EQ(json::pretty(ecc::to_record(info)),
            "{\n  \"info\": \"00006002\",\n  \"serial\": \"0123abcdef001122ee\"\n}");
  const ecc::Config config{
      secure_element::KeyConfig::default_value(),
      secure_element::SlotConfig::default_value(),
      {{secure_element::Zone::Config, true}, {secure_element::Zone::Data, false}}};
  const auto record = ecc::to_record(config);
  // Collected in the record's own order, so the comparison checks the order of the keys as well as
  // their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key_config", "slot_config", "zones"}));
  // The zones are a list and not an object, and they come out in the order given above.
  EXPECT_EQ(json::pretty(record["zones"]),
            "[\n  {\n    \"zone\": \"config\",\n    \"locked\": true\n  },\n  {\n    \"zone\": "
            "\"data\",\n    \"locked\": false\n  }\n]");
}

}  // namespace
}  // namespace tarnwick
