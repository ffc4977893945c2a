// The test programs start the way the application does: process-wide signal handling is
// settled before any test spawns a child.
#include "core/process.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  tovo::settleProcessSignals();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
