#include "record/branding.h"

// Placeholder until the branding archive is read from flash: none is installed.
int branding_archive_size() { return 0; }
