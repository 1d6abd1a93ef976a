// The records of the configuration words, field by field and in order.
#include "tarnwick/device/config_words.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::ecc {
namespace {

using secure_element::KeyConfig;
using secure_element::SlotConfig;

// The record is built by to_record while the table is made, before the test body runs.
struct RecordCase {
  const char* name;
  json::Record record;
  std::string text;  // the record's compact text
};

class ConfigWordRecord : public testing::TestWithParam<RecordCase> {};

// Comparing the compact text rather than single values also catches a field that was moved, added
// or dropped.
TEST_P(ConfigWordRecord, ListsEveryFieldInOrder) {
  EXPECT_EQ(GetParam().record.dump(), GetParam().text);
}

// The all-zero and all-one words show the ends of the ranges: with 0xFFFF auth_key reaches 15 and
// x509_index 3, the largest values of four and two bits, and each flag reads true. The default
// words mix set and clear flags, so two swapped fields would show. In slot words read_key is a
// nested record of four flags, not a number.
INSTANTIATE_TEST_SUITE_P(
    Words, ConfigWordRecord,
    testing::Values(
        RecordCase{
            "default_slot_word", to_record(SlotConfig::default_value()),
            R"({"secret":true,"encrypt_read":false,"limited_use":false,"no_mac":true,)"
            R"("read_key":{"external_signatures":true,"internal_signatures":true,)"
            R"("ecdh_operation":true,"ecdh_write_slot":false},"write_config":2,"write_key":0})"},
        RecordCase{
            "empty_slot_word", to_record(SlotConfig(0x0000)),
            R"({"secret":false,"encrypt_read":false,"limited_use":false,"no_mac":false,)"
            R"("read_key":{"external_signatures":false,"internal_signatures":false,)"
            R"("ecdh_operation":false,"ecdh_write_slot":false},"write_config":0,"write_key":0})"},
        RecordCase{
            "default_key_word", to_record(KeyConfig::default_value()),
            R"({"auth_key":0,"intrusion_disable":false,"x509_index":0,"private":true,)"
            R"("pub_info":true,"key_type":"ecc","lockable":true,"req_random":false,)"
            R"("req_auth":false})"},
        RecordCase{
            "full_key_word", to_record(KeyConfig(0xFFFF)),
            R"({"auth_key":15,"intrusion_disable":true,"x509_index":3,"private":true,)"
            R"("pub_info":true,"key_type":"ecc","lockable":true,"req_random":true,)"
            R"("req_auth":true})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The words in the table above all give "ecc", so the other key type is covered here, with a word
// of zero.
TEST(ConfigWordRecord, KeyTypeWithoutBit12IsNotEcc) {
  EXPECT_EQ(to_record(KeyConfig(0x0000))["key_type"], "notecc");
}

}  // namespace
}  // namespace tarnwick::ecc
