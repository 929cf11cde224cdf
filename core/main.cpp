// The recorder program. It does not boot yet: the start-up of the threads
// comes later; until then it says so and leaves.
#include <cstdio>

#include "platform/board_root.h"

int main(int argc, char** argv) {
  if (board_root_from_args(argc, argv) != 0)
    return 2;
  std::printf("d7206: board root %s\n", board_root().c_str());
  std::printf("d7206: the program does not boot yet\n");
  return 0;
}
