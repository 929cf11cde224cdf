// Finding a named file on the mounted storage (the firmware image "d7206.fw").
#pragma once

// Looks for name on the mounted storage; 0 with its path in out, or -1.
int filesys_get_file(const char* name, char* out, int size);
