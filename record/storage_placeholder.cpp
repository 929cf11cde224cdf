#include "record/storage.h"

// Placeholder until the storage layer exists.
void fileSysDone() {}

// Placeholder until the storage layer exists: nothing is mounted.
void unmount_all() {}
