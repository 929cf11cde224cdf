// The fuzz targets' initialisation: the program's calls upwards are
// registered before the first input, as the recorder's own main does.
#include "app/registrations.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dvr_register();
  return 0;
}
