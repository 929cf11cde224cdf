// Placeholder until the file operations of the first menus issue exist: no
// file is ever found.
#include "record/filesys_get_file.h"

int filesys_get_file(const char*, char* out, int size) {
  if (out && size > 0)
    out[0] = '\0';
  return -1;
}
