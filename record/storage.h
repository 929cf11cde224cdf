// The storage layer's calls made at shutdown and around a suspend.
#pragma once

// Ends the storage layer at shutdown (after the threads have met).
void fileSysDone();
// Unmounts every medium (before a suspend).
void unmount_all();
