// The test programs' main: the program's calls upwards are registered first,
// as the recorder's own main does, then GoogleTest runs.
#include <gtest/gtest.h>

#include "app/registrations.h"

int main(int argc, char** argv) {
  dvr_register();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
