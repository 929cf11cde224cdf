// Placeholder until the remote-handlers issue builds the command link client:
// the link opens as a handle that carries nothing.
#include "remote/cmdlink.h"

int cmdlink_startup() { return 0; }
int cmdlink_open(int instance, const char*, int, int) { return instance; }
void cmdlink_close(int) {}
