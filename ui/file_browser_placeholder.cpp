// Placeholders until the file browser is built: nothing is listed or done.
#include "core/log.h"
#include "ui/file_browser.h"

// WEAK makes each definition below a weak symbol, so a strong definition of the same function
// elsewhere in the link takes its place.
#define WEAK __attribute__((weak))

// No name ever matches and no listing is ever read, so a caller sees every source as not mounted.
WEAK bool file_filter_match(int, const char*) { return false; }
WEAK bool file_listing_read(int, int, FileListing&) { return false; }
WEAK void file_browser(const char* title, int, FileAction, uint32_t, FileGroupAction) {
  log_printf("%s: %s (not built yet)\n", "file_browser", title);
}
// Every size is shown in plain bytes here, e.g. 2048 gives "2048 B".
WEAK std::string format_size(uint64_t bytes) { return std::to_string(bytes) + " B"; }
WEAK int copy_progress_callback(int) { return 0; }
WEAK void file_management_menu() { log_printf("%s: not built yet\n", "file_management_menu"); }
WEAK int copy_video_action(const char*) { return 0; }
WEAK int copy_snapshot_action(const char*) { return 0; }
WEAK int delete_file_action(const char*) { return 0; }
WEAK int rename_file_action(const char*) { return 0; }
WEAK int copy_files_action(FileListing&) { return 0; }
WEAK int delete_files_action(FileListing&) { return 0; }
