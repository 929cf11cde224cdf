// Status texts of the recorder and its storage ("Recording.Status", "Recording.Storage").
#pragma once

#include <cstddef>

// Characters written (as snprintf counts them).
int getRecordingStatus(char* buf, size_t size);
int getRecordingStorage(char* buf, size_t size);
