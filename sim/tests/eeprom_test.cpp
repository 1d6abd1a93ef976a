#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ecc608_sim/eeprom.hpp"

namespace ecc608_sim {
namespace {

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("ecc608_sim_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST(BlankImage, HoldsTheFactoryFields) {
  const Eeprom e = blank_eeprom();
  EXPECT_EQ(e.serial(), default_serial);
  EXPECT_EQ(e.config[4], 0x00);
  EXPECT_EQ(e.config[6], 0x60);
  EXPECT_EQ(e.config[7], 0x02);
  EXPECT_EQ(e.config[16], 0xC0);
  EXPECT_EQ(e.config[86], 0x55);
  EXPECT_EQ(e.config[87], 0x55);
  EXPECT_EQ(e.config[88], 0xFF);
  EXPECT_EQ(e.config[89], 0xFF);
  EXPECT_EQ(e.config[91] & 0x03, 0);  // ECDH output not protected
  EXPECT_FALSE(e.config_locked());
  EXPECT_FALSE(e.data_locked());
  EXPECT_EQ(blank_eeprom(default_serial, default_revision, false).config[14] & 1, 0);
  EXPECT_EQ(data_zone_size(), 1208U);
}

TEST_F(StateFile, RoundTripsWithOwnerOnlyMode) {
  Eeprom e = blank_eeprom();
  e.config[lock_config_byte] = 0x00;
  e.has_key[4] = true;
  e.keys[4].fill(0x42);
  e.data[100] = 0x17;
  const auto path = dir / "chip.bin";
  ASSERT_TRUE(save_eeprom(e, path).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  const auto back = load_eeprom(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
}

TEST_F(StateFile, ForeignOrMissingFileIsAnError) {
  const auto path = dir / "other.bin";
  EXPECT_FALSE(load_eeprom(path).has_value());
  std::ofstream(path) << "not a chip";
  const auto r = load_eeprom(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("not a chip state file"), std::string::npos);
}

}  // namespace
}  // namespace ecc608_sim
