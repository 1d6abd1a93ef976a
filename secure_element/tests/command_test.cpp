/*
 * Pins the byte format of commands and the reading of replies to literal values. Commands are
 * serialised behind a prefix byte and compared by header, data and CRC; replies go through
 * EccResponse::from_bytes and are compared with the expected classification. Two tables feed
 * parameterised suites, and separate tests cover the CRC, whole packets and the time limits.
 * Nothing here opens a device.
 */
#include "secure_element/command.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include <ecc608_sim/chip.hpp>

namespace secure_element {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The wake reply's CRC of 0x4333 travels low byte first, which is why the same reply appears as 04
// 11 33 43 among the response cases. Empty input is allowed and gives 0.
TEST(Crc, MatchesTheCatalogueCheckValueAndTheWakeReply) {
  constexpr std::string_view check = "123456789";
  // A string_view leaves out the terminating NUL, which would otherwise be a tenth byte and change
  // the CRC.
  EXPECT_EQ(crc(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0xBCDD);
  const Bytes wake_reply{0x04, 0x11};
  EXPECT_EQ(crc(wake_reply), 0x4333);
  EXPECT_EQ(crc(Bytes{}), 0x0000);
}

// The prefix is put in first and bytes_into appends after it, so packet indices in these tests are
// one higher than the position counted from the count byte.
Bytes packet_of(const EccCommand& command, std::uint8_t prefix = 0x03) {
  Bytes buffer{prefix};
  bytes_into(command, buffer);
  return buffer;
}

// Fields between the prefix byte and the CRC: count, opcode, param1, param2 (two bytes).
struct HeaderCase {
  // Becomes part of the test's name, so it must be unique within the suite and use only characters
  // that GoogleTest accepts there, such as letters and digits.
  const char* name;
  EccCommand command;
  Bytes header;
};

class PacketHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PacketHeader, EncodesCountOpcodeAndParameters) {
  const auto& c = GetParam();
  const Bytes packet = packet_of(c.command);
  // The shortest packet is one prefix byte, five header bytes and two CRC bytes. This must be an
  // ASSERT, because the accesses below would run past the end of a shorter buffer.
  ASSERT_GE(packet.size(), 8u);
  EXPECT_EQ(Bytes(packet.begin() + 1, packet.begin() + 6), c.header);
  EXPECT_EQ(packet[1], packet.size() - 1) << "count covers count byte through CRC, not the prefix";
  // Leaves out the prefix at the front and the two CRC bytes at the end: for an 8-byte packet the
  // sum covers bytes 1 to 5.
  const std::uint16_t sum = crc(std::span(packet).subspan(1, packet.size() - 3));
  EXPECT_EQ(packet[packet.size() - 2], sum & 0xFF);
  EXPECT_EQ(packet[packet.size() - 1], sum >> 8);
}

// In the header table these matter mainly for their lengths. The bytes of b4 all differ, so the
// data test below can also notice a wrong order.
const Bytes b32(32, 0xAB);
const Bytes b64(64, 0xCD);
const Bytes b4{1, 2, 3, 4};

// The count is 7 plus the data: 4 bytes give 11, 32 give 39 and 64 give 71. For reads, param1
// holds the zone (0 config, 1 OTP, 2 data) plus 0x80 for a 32-byte access, so a long read of the
// data zone is 0x82. param2 goes out low byte first: address 0x0123 becomes 23 01. Locking without
// a CRC sets 0x80 in param1, giving 0x80 for config and 0x81 for data.
INSTANTIATE_TEST_SUITE_P(
    Commands, PacketHeader,
    ::testing::Values(
        HeaderCase{"Info", EccCommand::info(), {0x07, 0x30, 0x00, 0x00, 0x00}},
        HeaderCase{"KeyValidSlot3", EccCommand::key_valid(3), {0x07, 0x30, 0x01, 0x03, 0x00}},
        HeaderCase{"GenKeyPrivateSlot2",
                   EccCommand::genkey(GenKeyMode::Private, 2),
                   {0x07, 0x40, 0x04, 0x02, 0x00}},
        HeaderCase{"GenKeyPublicSlot0",
                   EccCommand::genkey(GenKeyMode::Public, 0),
                   {0x07, 0x40, 0x00, 0x00, 0x00}},
        HeaderCase{"ReadConfigWord4Bytes",
                   EccCommand::read(false, Address::config(0x15)),
                   {0x07, 0x02, 0x00, 0x15, 0x00}},
        HeaderCase{"ReadConfigWord32Bytes",
                   EccCommand::read(true, Address::config(0x15)),
                   {0x07, 0x02, 0x80, 0x15, 0x00}},
        HeaderCase{"ReadDataHighWord",
                   EccCommand::read(true, Address::data(0x0123)),
                   {0x07, 0x02, 0x82, 0x23, 0x01}},
        HeaderCase{
            "ReadOtp", EccCommand::read(false, Address::otp(2)), {0x07, 0x02, 0x01, 0x02, 0x00}},
        HeaderCase{"Write4Bytes",
                   EccCommand::write(Address::config(0x05), b4),
                   {11, 0x12, 0x00, 0x05, 0x00}},
        HeaderCase{"Write32Bytes",
                   EccCommand::write(Address::data(0x10), b32),
                   {39, 0x12, 0x82, 0x10, 0x00}},
        HeaderCase{"LockConfig", EccCommand::lock(Zone::Config), {0x07, 0x17, 0x80, 0x00, 0x00}},
        HeaderCase{"LockData", EccCommand::lock(Zone::Data), {0x07, 0x17, 0x81, 0x00, 0x00}},
        // The zone's CRC goes in param2, low byte first; mode 0x00 asks the chip to compare it.
        HeaderCase{"LockConfigWithCrc", EccCommand::lock(Zone::Config, 0xBEEF),
                   {0x07, 0x17, 0x00, 0xEF, 0xBE}},
        HeaderCase{"Random", EccCommand::random(), {0x07, 0x1B, 0x00, 0x00, 0x00}},
        HeaderCase{"NonceDigest32",
                   EccCommand::nonce(DataBuffer::MessageDigestBuffer, b32),
                   {39, 0x16, 0x43, 0x00, 0x00}},
        HeaderCase{"NonceDigest64",
                   EccCommand::nonce(DataBuffer::MessageDigestBuffer, b64),
                   {71, 0x16, 0x63, 0x00, 0x00}},
        HeaderCase{"NonceTempKey32",
                   EccCommand::nonce(DataBuffer::TempKey, b32),
                   {39, 0x16, 0x03, 0x00, 0x00}},
        HeaderCase{"SignDigestSlot0",
                   EccCommand::sign(DataBuffer::MessageDigestBuffer, 0),
                   {0x07, 0x41, 0xA0, 0x00, 0x00}},
        HeaderCase{"SignDigestSlot3",
                   EccCommand::sign(DataBuffer::MessageDigestBuffer, 3),
                   {0x07, 0x41, 0xA0, 0x03, 0x00}},
        HeaderCase{"SignTempKey",
                   EccCommand::sign(DataBuffer::TempKey, 1),
                   {0x07, 0x41, 0x80, 0x01, 0x00}},
        HeaderCase{"EcdhSlot3", EccCommand::ecdh(3, b32, b32), {71, 0x43, 0x00, 0x03, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both packets end in 03 5D although their prefixes differ, which shows that the prefix stays
// outside the CRC.
TEST(Packet, InfoMatchesTheKnownBytesOnBothLinks) {
  EXPECT_EQ(packet_of(EccCommand::info(), 0x03),
            (Bytes{0x03, 0x07, 0x30, 0x00, 0x00, 0x00, 0x03, 0x5D}));
  EXPECT_EQ(packet_of(EccCommand::info(), 0x77),
            (Bytes{0x77, 0x07, 0x30, 0x00, 0x00, 0x00, 0x03, 0x5D}));
}

// The value ranges, 0x00 to 0x1F for x and 0x80 to 0x9F for y, do not overlap, so swapped or
// shifted halves cannot pass.
TEST(Packet, CarriesDataInOrderEcdhXThenY) {
  Bytes x(32), y(32);
  for (int i = 0; i < 32; ++i) {
    x[i] = static_cast<std::uint8_t>(i);
    y[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  const Bytes packet = packet_of(EccCommand::ecdh(3, x, y));
  // Data starts at index 6, after the prefix and the five header bytes: x fills 6 to 37 and y
  // fills 38 to 69.
  EXPECT_EQ(Bytes(packet.begin() + 6, packet.begin() + 38), x);
  EXPECT_EQ(Bytes(packet.begin() + 38, packet.begin() + 70), y);

  const Bytes write = packet_of(EccCommand::write(Address::config(5), b4));
  EXPECT_EQ(Bytes(write.begin() + 6, write.begin() + 10), b4);
}

// Whole ECDH packets: the key id is low byte first like every param2. The CRCs were computed
// with a separate implementation of the chip's CRC (checked against Info's 03 5D).
TEST(Packet, EcdhNamesTheSlotInTheLowByteOfParam2) {
  Bytes x(32), y(32);
  for (int i = 0; i < 32; ++i) {
    x[i] = static_cast<std::uint8_t>(0x01 + i);
    y[i] = static_cast<std::uint8_t>(0x41 + i);
  }
  const auto expected = [&](std::uint8_t slot, std::uint8_t crc_low, std::uint8_t crc_high) {
    // The count 0x47 is 71: 7 bytes of framing plus two coordinates of 32 bytes.
    Bytes p{0x03, 0x47, 0x43, 0x00, slot, 0x00};
    p.insert(p.end(), x.begin(), x.end());
    p.insert(p.end(), y.begin(), y.end());
    p.insert(p.end(), {crc_low, crc_high});
    return p;
  };
  // Only the slot byte differs between these packets, yet each needs its own CRC, so a slot
  // written to the wrong place fails twice over.
  const std::pair<std::uint8_t, Bytes> cases[] = {
      {0, expected(0, 0xC9, 0x6B)},
      {3, expected(3, 0xF5, 0x64)},
      {15, expected(15, 0x3A, 0x67)},
  };
  for (const auto& [slot, bytes] : cases) {
    // The cast makes the slot print as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(packet_of(EccCommand::ecdh(slot, x, y)), bytes) << "slot " << int(slot);
  }
}

// Reply packets start at the count byte; unlike the command packets above, they carry no prefix.
struct ResponseCase {
  const char* name;
  Bytes packet;
  EccResponse expected;
};

class ResponseClassification : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseClassification, Classifies) {
  const auto& c = GetParam();
  EXPECT_EQ(EccResponse::from_bytes(c.packet), c.expected);
}

using K = EccError::Kind;

// A four-byte packet is count, status and CRC: status 0 is success without data, and other codes
// become an error kind or unknown(n). In a longer packet the bytes between count and CRC are data,
// so the leading 00 of the seven-byte replies is not a status. The bad-CRC data row changes the
// final 0x38 to 0x39, and the swapped row exchanges 80 and 38. The last three rows are too short
// to hold a CRC and must give CrcError as well.
INSTANTIATE_TEST_SUITE_P(
    Packets, ResponseClassification,
    ::testing::Values(
        ResponseCase{"Success", {0x04, 0x00, 0x03, 0x40}, EccResponse::data({})},
        ResponseCase{"ParseError", {0x04, 0x03, 0x83, 0x42}, EccResponse::error(K::ParseError)},
        ResponseCase{"Fault", {0x04, 0x05, 0xC3, 0x43}, EccResponse::error(K::Fault)},
        ResponseCase{
            "SelfTestError", {0x04, 0x07, 0x40, 0xC2}, EccResponse::error(K::SelfTestError)},
        ResponseCase{"ExecError", {0x04, 0x0F, 0x23, 0x42}, EccResponse::error(K::ExecError)},
        ResponseCase{"WatchDog", {0x04, 0xEE, 0x31, 0x41}, EccResponse::error(K::WatchDogError)},
        ResponseCase{"Comms", {0x04, 0xFF, 0x01, 0x42}, EccResponse::error(K::CommsError)},
        // A damaged status is no answer at all: neither a refusal nor a success.
        ResponseCase{"ExecErrorWithBadCrc", {0x04, 0x0F, 0x00, 0x00}, EccResponse::error(K::CrcError)},
        ResponseCase{"SuccessWithBadCrc", {0x04, 0x00, 0x12, 0x34}, EccResponse::error(K::CrcError)},
        ResponseCase{"WakeReplyIsUnknown17",
                     {0x04, 0x11, 0x33, 0x43},
                     EccResponse::error(EccError::unknown(17))},
        ResponseCase{"RngHealthIsUnknown8",
                     {0x04, 0x08, 0x60, 0xC0},
                     EccResponse::error(EccError::unknown(8))},
        ResponseCase{"DataWithGoodCrc", ecc608_sim::data_packet(Bytes{0x00, 0x00, 0x60, 0x02}),
                     EccResponse::data({0x00, 0x00, 0x60, 0x02})},
        ResponseCase{"DataWithBadCrc",
                     {0x07, 0x00, 0x00, 0x60, 0x02, 0x80, 0x39},
                     EccResponse::error(K::CrcError)},
        ResponseCase{"DataWithSwappedCrcBytes",
                     {0x07, 0x00, 0x00, 0x60, 0x02, 0x38, 0x80},
                     EccResponse::error(K::CrcError)},
        ResponseCase{"Empty", {}, EccResponse::error(K::CrcError)},
        ResponseCase{"CountOnly", {0x04}, EccResponse::error(K::CrcError)},
        ResponseCase{"CountZero", {0x00}, EccResponse::error(K::CrcError)}),
    [](const auto& info) { return std::string(info.param.name); });

// The packet is spelled out, CRC included, whereas the good-CRC row above is built by the
// simulator's data_packet. A mistake shared by simulator and driver would therefore still show
// here.
TEST(Response, KnownInfoReplyOfARealPartYieldsItsRevision) {
  EXPECT_EQ(EccResponse::from_bytes(Bytes{0x07, 0x00, 0x00, 0x60, 0x02, 0x80, 0x38}),
            EccResponse::data({0x00, 0x00, 0x60, 0x02}));
}

// The chip maker's longest time for each command at its slowest clock setting, after which a
// reply is given up.
TEST(LongestExecutionTime, IsTheChipMakersMaximumAtTheSlowestClock) {
  using std::chrono::milliseconds;
  // The commands are only built, never sent, so zeros will do as coordinates.
  const Bytes x(32);
  struct Case {
    EccCommand command;
    long longest_ms;
  };
  // Lock appears with and without a zone CRC because both forms must give the same 35 ms.
  const Case cases[] = {
      {EccCommand::info(), 5},
      {EccCommand::genkey(GenKeyMode::Private, 0), 653},
      {EccCommand::read(false, Address::config(0)), 5},
      {EccCommand::write(Address::config(5), b4), 45},
      {EccCommand::lock(Zone::Data), 35},
      {EccCommand::lock(Zone::Config, 0x1234), 35},
      {EccCommand::random(), 23},
      {EccCommand::nonce(DataBuffer::MessageDigestBuffer, b32), 20},
      {EccCommand::sign(DataBuffer::MessageDigestBuffer, 0), 665},
      {EccCommand::ecdh(0, x, x), 531},
  };
  for (const auto& c : cases) {
    // Compared exactly, because too low a limit would give up on a command the chip is still
    // carrying out.
    EXPECT_EQ(c.command.longest_execution_time(), milliseconds(c.longest_ms));
  }
}

}  // namespace
}  // namespace secure_element
