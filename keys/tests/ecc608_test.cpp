#include "keys/ecc608.hpp"

#include <gtest/gtest.h>

#include "keys/keypair.hpp"
#include "secure_element/ecc.hpp"

namespace keys::ecc608 {
namespace {

TEST(ChipHandle, UseBeforeAnySuccessfulInitStopsTheProgram) {
  EXPECT_DEATH(with_ecc([](secure_element::Ecc&) { return 0; }), "before it was opened");
}

}  // namespace
}  // namespace keys::ecc608
