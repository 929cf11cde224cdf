// The branding archive kept in flash at 0xFE0000.
#pragma once

// Size in bytes of the branding archive (0 when none).
int branding_archive_size();
