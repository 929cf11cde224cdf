// The file browser and the "== File Management ==" menu: recordings or
// snapshots of one storage source listed page by page, newest first, with
// their sizes, and an action on the chosen file (play, view, copy, move,
// delete, rename) or, in group mode, on a set of marked files. The source is
// the play/view source of UiLayout; the other source of a copy or move is
// source ^ 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Which files a listing takes (regular files, suffix without regard to case).
enum FileFilter : int {
  kFilterVideo = 0,     // a recording: a registered container's file
  kFilterSnapshot = 1,  // ".jpg"
  kFilterMedia = 2,     // video or snapshot
  kFilterText = 3,      // ".txt"
};
bool file_filter_match(int filter, const char* name);

// The files of a browser: names sorted in descending order, and one mark per
// file in group mode.
struct FileListing {
  int source = -1;
  std::vector<std::string> names;
  std::vector<uint8_t> marks;
};
// The listing of the recording directory of a source (false when not mounted).
bool file_listing_read(int source, int filter, FileListing& out);

// An action on one file: 0 back to the list, 1 list again (the directory
// changed), 2 the next file with the same action, 3 the previous one; any
// other value goes back to the list.
using FileAction = int (*)(const char* name);
// A group action on the marked files: 1 returns to marking, anything else
// leaves the browser.
using FileGroupAction = int (*)(FileListing& listing);

// Runs until the user leaves it. extra_keys return from the list like a
// choice (the play menu's play key); group may be null.
void file_browser(const char* title, int filter, FileAction action, uint32_t extra_keys, FileGroupAction group);

// The size text of a row: "%llu B" below 1000, else three significant digits
// in KB, MB, GB or TB.
std::string format_size(uint64_t bytes);

// The progress callback of the copies and deletes started here: may ask
// "Cancel Copy Operation?"; 0 to go on, -1 to cancel.
int copy_progress_callback(int permille);

// The "== File Management ==" menu (a main menu row).
void file_management_menu();

// Tests: the menu row limit the browser pages by (0: menu_max_rows).
void file_browser_set_max_rows(int rows);

// The browser's actions.
int copy_video_action(const char* name);
int copy_snapshot_action(const char* name);
int delete_file_action(const char* name);
int rename_file_action(const char* name);
int copy_files_action(FileListing& listing);
int delete_files_action(FileListing& listing);
