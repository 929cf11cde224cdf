// What the file browser and the file management actions share.
#pragma once

// A source's name in messages: "Internal", "External", "SD Card".
const char* storage_source_name(int source);
// "%s storage not present" in a message box (the closing key cleared).
void storage_not_present(int source);
