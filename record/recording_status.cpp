#include "record/recording_status.h"

#include <cstdio>

// Placeholder until the record thread exists: nothing records yet.
int getRecordingStatus(char* buf, size_t size) { return std::snprintf(buf, size, "%s", "Stopped"); }

// Placeholder until the storage layer exists: no medium is mounted yet.
int getRecordingStorage(char* buf, size_t size) { return std::snprintf(buf, size, "%s", "Not present"); }
