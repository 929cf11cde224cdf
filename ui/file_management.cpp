// The "== File Management ==" menu and the file browser's actions: copy or
// move one file or a group, delete one file or a group, rename, and the
// progress callback of the copies and deletes started here.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "core/log.h"
#include "core/message_ids.h"
#include "core/param_block.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "ui/file_browser.h"
#include "ui/file_browser_internal.h"
#include "ui/input_devices.h"
#include "ui/menu.h"
#include "ui/text_entry.h"
#include "ui/ui_keys.h"
#include "ui/ui_state.h"

namespace {

// text_printf cuts any longer result to this size, so a long file name in a row or label loses its
// tail.
constexpr int kRowText = 60;   // row texts: 59 characters and the terminator
constexpr int kNameEdit = 60;  // the rename's buffer
// The most characters the rename's text entry takes; the 60-byte buffer keeps room for them and
// the terminator.
constexpr int kNameMaxTyped = 50;

// The label the progress callback shows (the running copy, move or delete).
struct FileMgmtState {
  // copy_progress_callback appends the percentage to this label, so each copy or delete sets it
  // before starting and the group actions empty it when done.
  char label[kRowText] = {};
};
FileMgmtState g_mgmt;

std::string text_printf(int size, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a zero-filled buffer of size bytes; vsnprintf truncates, so the result has at most
// size - 1 characters, e.g. 59 for kRowText.
std::string text_printf(int size, const char* format, ...) {
  std::vector<char> buf(size_t(size), '\0');
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf.data(), buf.size(), format, ap);
  va_end(ap);
  return buf.data();
}

void set_label(const std::string& text) { std::snprintf(g_mgmt.label, sizeof g_mgmt.label, "%s", text.c_str()); }

int play_source() { return ui_layout().play_source; }

// With no parameter block a copy is made, never a move.
bool moving() {
  const ParamBlock* p = get_params();
  return p && p->dvr_copy_or_move != 0;
}

// A box whose closing key must not act on the list below.
void tell(const char* text) {
  message_box(text);
  ui_pending_key_clear();
}

// Returns show_menu's index into items; every caller here puts a title at index 0, so 1 is the
// first real choice.
int menu_of(const std::vector<const char*>& items, int initial) {
  return show_menu(items.data(), int(items.size()), initial);
}

int marked_count(const FileListing& list) {
  int n = 0;
  for (uint8_t m : list.marks)
    n += m ? 1 : 0;
  return n;
}

// An empty path when the source has no directory, which path_exists and get_file_size then
// receive.
std::string path_in(int source, const std::string& name) {
  const std::string dir = filesys_getdir(source);
  return dir.empty() ? std::string() : dir + "/" + name;
}

// Messages of a one-file copy, video or snapshot.
struct CopyTexts {
  int label_copy, label_move, done_copy, done_move, exists, failed;
};
constexpr CopyTexts kVideoTexts{kMsgCopyingVideo, kMsgMovingVideo, kMsgVideoCopied,
                                kMsgVideoMoved,   kMsgVideoExists, kMsgCopyFailed};
constexpr CopyTexts kSnapshotTexts{kMsgCopyingSnapshot, kMsgMovingSnapshot,  kMsgSnapshotCopied,
                                   kMsgSnapshotMoved,   kMsgSnapshotExists, kMsgSnapshotCopyFailed};

// Asks about an existing destination; true to overwrite (it is then deleted).
bool overwrite_destination(const CopyTexts& t, int dest, const char* name) {
  const std::vector<const char*> items = {message_text(t.exists), message_text(kMsgOverwrite),
                                          message_text(kMsgCancel)};
  if (menu_of(items, 2) != 1)
    return false;
  draw_notice(message_text(kMsgDeleting));
  if (filesys_delete(dest, name, nullptr) != 0) {
    erase_notice();
    message_menu(message_text(kMsgDeletingFileFailed));
    return false;
  }
  return true;
}

// Returns 0 to stay on the list, 1 after a move (the source directory changed) and -1 on cancel,
// which file_browser treats as back to the list. The destination is source ^ 1, e.g. 0 gives 1 and
// 1 gives 0; the loop repeats only after an overwrite.
int copy_one(const char* name, const CopyTexts& t) {
  const int source = play_source();
  const int dest = source ^ 1;
  const bool move = moving();
  for (;;) {
    set_label(message_text(move ? t.label_move : t.label_copy));
    draw_notice(g_mgmt.label);
    // Each attempt, including the retry after deleting an existing destination, recalculates the
    // destination's free space first.
    filesys_recalculate_free_space(dest);
    const int rc = filesys_copy(source, name, 0, copy_progress_callback);
    erase_notice();
    // A finished copy leaves the source directory as it was, hence 0.
    if (rc == 0 && !move) {
      tell(message_text(t.done_copy));
      return 0;
    }
    if (rc == 0) {
      // A move deletes the source only after the copy succeeded; if that delete fails both copies
      // remain and the list is not reread.
      if (filesys_delete(source, name, nullptr) != 0) {
        message_menu(message_text(kMsgDeletingFileFailed));
        return 0;
      }
      tell(message_text(t.done_move));
      return 1;
    }
    if (rc == ERR_CANCELLED)
      return -1;
    if (rc == ERR_NO_SPACE) {
      message_menu(message_text(kMsgInsufficientSpace));
      return 0;
    }
    // After the existing file is deleted the loop copies again.
    if (rc == ERR_FILE_EXISTS) {
      if (!overwrite_destination(t, dest, name))
        return 0;
      continue;
    }
    message_menu(message_text(t.failed));
    return 0;
  }
}

// Step 2 of a group copy: asks about every marked file that the destination
// has. False when the user went back to marking.
bool ask_replacements(FileListing& list, int dest) {
  // Once Overwrite All is chosen the loop stops asking, and the remaining marked files stay
  // marked. Choice 0 (the title) returns to marking, Overwrite keeps the mark, Skip clears it;
  // marks must be as long as names.
  bool all = false;
  for (size_t i = 0; i < list.names.size() && !all; ++i) {
    if (!list.marks[i] || !path_exists(path_in(dest, list.names[i]).c_str()))
      continue;
    const std::string title = text_printf(kRowText, message_text(kMsgAlreadyExistsMenu), list.names[i].c_str());
    const std::vector<const char*> items = {title.c_str(), message_text(kMsgOverwrite), message_text(kMsgOverwriteAll),
                                            message_text(kMsgSkip)};
    switch (menu_of(items, 0)) {
      case 0: return false;
      case 2: all = true; break;
      case 3: list.marks[i] = 0; break;
      default: break;
    }
  }
  return true;
}

// The bytes a group copy needs on the destination (what it replaces counts
// as room) and the bytes it moves.
void group_sizes(const FileListing& list, int dest, int64_t& needed, int64_t& total) {
  // For each marked file, needed adds its size minus what the destination's file of that name
  // takes (missing files count 0, as do negative sizes): a 300-byte file replacing a 100-byte one
  // adds 200 to needed and 300 to total.
  needed = total = 0;
  for (size_t i = 0; i < list.names.size(); ++i) {
    if (!list.marks[i])
      continue;
    const int64_t size = std::max<int64_t>(get_file_size(path_in(list.source, list.names[i]).c_str()), 0);
    total += size;
    needed += size - std::max<int64_t>(get_file_size(path_in(dest, list.names[i]).c_str()), 0);
  }
}

// Step 4: copies (and with move deletes) every marked file; stops at the
// first failure after saying why.
void copy_marked(const FileListing& list, int dest, bool move) {
  // Moves delete each source right after its copy, so a stop midway leaves the earlier files
  // moved. On cancel the notice stays drawn; copy_files_action erases it.
  for (size_t i = 0; i < list.names.size(); ++i) {
    if (!list.marks[i])
      continue;
    const char* name = list.names[i].c_str();
    set_label(text_printf(kRowText, message_text(kMsgCopying), name));
    draw_notice(g_mgmt.label);
    const int rc = filesys_copy(list.source, name, 1, copy_progress_callback);
    if (rc == ERR_CANCELLED)
      return;
    if (rc != 0) {
      erase_notice();
      message_menu(message_text(rc == ERR_NO_SPACE ? kMsgInsufficientSpace : kMsgCopyFailed));
      return;
    }
    if (move && filesys_delete(list.source, name, nullptr) != 0) {
      erase_notice();
      message_menu(message_text(kMsgDeletingFileFailed));
      return;
    }
  }
}

// The extension kept by a rename: from the last '.' among the name's last
// five characters ("" when none).
std::string rename_extension(const char* name) {
  // Walks back over at most the last five characters: "clip.mp4" gives ".mp4", "a.jpeg" gives
  // ".jpeg", "x.tar.gz" gives ".gz", and "x.abcde" gives "" because its '.' is six from the end.
  const size_t len = std::strlen(name);
  for (size_t i = len; i > 0 && len - i < 5; --i)
    if (name[i - 1] == '.')
      return name + i - 1;
  return {};
}

// An empty suffix always matches, so a name without an extension gets nothing appended.
bool ends_with_nocase(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && strcasecmp(s.c_str() + s.size() - suffix.size(), suffix.c_str()) == 0;
}

}  // namespace

// Stop/Back or OK pending during a copy or delete opens the cancel question with No (index 2)
// preselected; only Yes returns -1. Otherwise the label is redrawn with the progress, e.g. 457
// gives "label 45.7%".
int copy_progress_callback(int permille) {
  if (ui_pending_key() & (KEYPAD_STOP_BACK | KEYPAD_MENU_OK)) {
    ui_pending_key_clear();
    const std::vector<const char*> items = {message_text(kMsgCancelCopy), message_text(kMsgYes), message_text(kMsgNo)};
    if (menu_of(items, 2) == 1) {
      draw_notice(message_text(kMsgCancelling));
      return -1;
    }
  }
  const std::string text = text_printf(kRowText, "%s %d.%d%%", g_mgmt.label, permille / 10, permille % 10);
  draw_notice(text.c_str());
  return 0;
}

int copy_video_action(const char* name) { return copy_one(name, kVideoTexts); }
int copy_snapshot_action(const char* name) { return copy_one(name, kSnapshotTexts); }

// Returns 1 to go back to marking and 0 to leave the browser; nothing marked leaves at once.
// Replacements are settled before sizes are summed, since a skipped file no longer counts.
int copy_files_action(FileListing& list) {
  const int n = marked_count(list);
  if (n == 0)
    return 0;
  const bool move = moving();
  const std::string title = text_printf(kRowText, message_text(kMsgFilesSelectedMenu), n);
  const std::vector<const char*> items = {title.c_str(), message_text(move ? kMsgMoveFiles : kMsgCopyFiles),
                                          message_text(kMsgChangeSelection), message_text(kMsgCancel)};
  const int choice = menu_of(items, 0);
  if (choice == 2)
    return 1;
  if (choice != 1)
    return 0;
  // The destination comes from the listing's own source, not from the play source.
  const int dest = list.source ^ 1;
  if (!ask_replacements(list, dest))
    return 1;
  int64_t needed = 0, total = 0;
  group_sizes(list, dest, needed, total);
  filesys_recalculate_free_space(dest);
  if (filesys_free_space(dest) < needed) {
    message_menu(message_text(kMsgInsufficientSpace));
    return 1;
  }
  // filesys_multi_start and filesys_multi_finish bracket the whole group with the total bytes.
  filesys_multi_start(dest, total);
  // Clearing the pending key keeps the key that confirmed the menu from opening the cancel
  // question in copy_progress_callback.
  ui_pending_key_clear();
  copy_marked(list, dest, move);
  erase_notice();
  filesys_multi_finish(dest);
  set_label("");
  return 0;
}

int delete_file_action(const char* name) {
  // The menu starts on the title (index 0), and only Yes (1) deletes; a successful delete returns
  // 1 so the directory is listed again.
  const std::string title = text_printf(kRowText, message_text(kMsgDeleteConfirm), name);
  const std::vector<const char*> items = {title.c_str(), message_text(kMsgYes), message_text(kMsgNo)};
  if (menu_of(items, 0) != 1)
    return 0;
  draw_notice(message_text(kMsgDeleting));
  const int rc = filesys_delete(play_source(), name, nullptr);
  erase_notice();
  if (rc == 0)
    return 1;
  message_menu(message_text(kMsgDeletingFileFailed));
  return 0;
}

int delete_files_action(FileListing& list) {
  const int n = marked_count(list);
  if (n == 0)
    return 0;
  const std::string title = text_printf(kRowText, message_text(kMsgFilesSelectedMenu), n);
  const std::vector<const char*> items = {title.c_str(), message_text(kMsgDeleteFiles),
                                          message_text(kMsgChangeSelection), message_text(kMsgCancel)};
  // The menu starts on Change Selection (index 2).
  const int choice = menu_of(items, 2);
  if (choice == 2)
    return 1;
  if (choice != 1)
    return 0;
  // The group's total is n * 1000, a thousand per file, e.g. 3 files give 3000.
  filesys_multi_start(list.source, int64_t(n) * 1000);
  for (size_t i = 0; i < list.names.size(); ++i) {
    if (!list.marks[i])
      continue;
    set_label(text_printf(kRowText, "%s %s", message_text(kMsgDeleting), list.names[i].c_str()));
    draw_notice(g_mgmt.label);
    const int rc = filesys_delete(list.source, list.names[i].c_str(), copy_progress_callback);
    // A cancel or failure stops the loop; files deleted before it stay deleted, and the browser is
    // left either way.
    if (rc == ERR_CANCELLED)
      break;
    if (rc != 0) {
      log_printf("unlink: %s\n", list.names[i].c_str());
      erase_notice();
      message_menu(message_text(kMsgDeletingFileFailed));
      break;
    }
  }
  erase_notice();
  filesys_multi_finish(list.source);
  set_label("");
  return 0;
}

// The entry starts with the current name. If the typed name lacks the old extension (case ignored)
// it is appended: "clip.mp4" edited to "trip" becomes "trip.mp4", while "trip.MP4" stays. A
// non-zero dialog result renames nothing; success returns 1 so the list is reread.
int rename_file_action(const char* name) {
  const std::string ext = rename_extension(name);
  log_printf("%s: filename=%s ext=%s\n", __func__, name, ext.c_str());
  char edited[kNameEdit];
  std::snprintf(edited, sizeof edited, "%s", name);
  if (text_entry_dialog(message_text(kMsgEnterFilenameMenu), edited, kNameMaxTyped) != 0)
    return 0;
  std::string wanted = edited;
  if (!ends_with_nocase(wanted, ext))
    wanted += ext;
  const int rc = filesys_rename(play_source(), name, wanted.c_str());
  if (rc == ERR_FILE_EXISTS) {
    message_menu("Renamed file already exists.");
    return 0;
  }
  if (rc != 0) {
    message_menu(message_text(kMsgRenamingFileFailed));
    return 0;
  }
  return 1;
}

// ---- the menu ---------------------------------------------------------------

namespace {

enum class MgmtOp { kCopyVideo, kCopySnapshots, kDelete, kRename, kToggleMove, kSelect };

struct MgmtRow {
  MgmtOp op;
  int source;
  std::string text;
};

// Any source other than internal and external, -1 included, gets the SD card text.
const char* lower_source_name(int source) {
  switch (source) {
    case kSourceInternal: return message_text(kMsgInternal);
    case kSourceExternal: return message_text(kMsgExternal);
    default: return message_text(kMsgSdCard);
  }
}

std::string op_text(MgmtOp op, int source, bool move) {
  const char* where = lower_source_name(source);
  switch (op) {
    case MgmtOp::kCopyVideo:
      return text_printf(kRowText, message_text(move ? kMsgMoveVideoFrom : kMsgCopyVideoFrom), where);
    case MgmtOp::kCopySnapshots:
      return text_printf(kRowText, message_text(move ? kMsgMoveSnapshotsFrom : kMsgCopySnapshotsFrom), where);
    case MgmtOp::kDelete: return text_printf(kRowText, message_text(kMsgDeleteFilesFrom), where);
    case MgmtOp::kRename: return text_printf(kRowText, message_text(kMsgRenameFiles), where);
    default: return {};
  }
}

// External counts only when mounted and its ports are enabled. With internal and external both
// present each gets copy video, copy snapshots and delete rows, rename rows when a keyboard or
// pointer exists, and the copy/move toggle; SD card is then not offered. Otherwise one source
// (internal, then external, then SD card) gets only delete and rename, since a copy needs both
// sides. No source gives no rows.
std::vector<MgmtRow> mgmt_rows(const ParamBlock& p) {
  const bool ext = filesys_is_mounted(kSourceExternal) && !p.dvr_disable_ext_ports;
  const bool in = filesys_is_mounted(kSourceInternal) != 0;
  const bool sd = filesys_is_mounted(kSourceSdCard) != 0;
  const bool rename = input_keyboard_present() || input_pointer_present();
  const bool move = p.dvr_copy_or_move != 0;
  std::vector<MgmtRow> rows;
  const auto add = [&](MgmtOp op, int source) { rows.push_back({op, source, op_text(op, source, move)}); };
  if (in && ext) {
    for (MgmtOp op : {MgmtOp::kCopyVideo, MgmtOp::kCopySnapshots, MgmtOp::kDelete})
      for (int source : {kSourceInternal, kSourceExternal})
        add(op, source);
    if (rename)
      for (int source : {kSourceInternal, kSourceExternal})
        add(MgmtOp::kRename, source);
    rows.push_back({MgmtOp::kToggleMove, -1, message_text(kMsgToggleCopyOrMove)});
  } else if (in || ext || sd) {
    const int source = in ? kSourceInternal : ext ? kSourceExternal : kSourceSdCard;
    add(MgmtOp::kDelete, source);
    if (rename)
      add(MgmtOp::kRename, source);
  } else {
    return rows;
  }
  static const int kSelectNames[] = {kMsgSelectIndividual, kMsgSelectGroup, kMsgSelectAll};
  // The modulo keeps the index within the three names.
  const char* selection = message_text(kSelectNames[p.dvr_group_select % 3]);
  rows.push_back({MgmtOp::kSelect, -1, text_printf(kRowText, "%s : %s", message_text(kMsgSelectFiles), selection)});
  return rows;
}

// Sets the play source to the row's source, which the actions read through play_source(). The
// group action is passed only in group or all selection modes; rename has none.
void run_operation(const MgmtRow& row, const ParamBlock& p) {
  struct Use {
    int filter;
    FileAction action;
    FileGroupAction group;
  };
  Use use{};
  switch (row.op) {
    case MgmtOp::kCopyVideo: use = {kFilterVideo, copy_video_action, copy_files_action}; break;
    case MgmtOp::kCopySnapshots: use = {kFilterSnapshot, copy_snapshot_action, copy_files_action}; break;
    case MgmtOp::kDelete: use = {kFilterMedia, delete_file_action, delete_files_action}; break;
    case MgmtOp::kRename: use = {kFilterMedia, rename_file_action, nullptr}; break;
    default: return;
  }
  ui_layout().play_source = row.source;
  // Six extra bytes hold "== " and " ==", so a 59-character row title fits whole.
  const std::string title = text_printf(kRowText + 6, "== %s ==", row.text.c_str());
  file_browser(title.c_str(), use.filter, use.action, 0, p.dvr_group_select != 0 ? use.group : nullptr);
}

}  // namespace

// Rows are rebuilt each pass so mount changes and the toggles show at once; initial keeps the
// cursor on the last choice. Index 0 leaves. The selection mode cycles 0, 1, 2, 0. Parameters are
// saved on every exit except when no parameter block exists.
void file_management_menu() {
  int initial = 0;
  while (quit_code_get() == kQuitRunning) {
    ParamBlock* p = get_params();
    if (!p)
      return;
    const std::vector<MgmtRow> rows = mgmt_rows(*p);
    if (rows.empty()) {
      message_box(message_text(kMsgNoStorage));
      break;
    }
    std::vector<const char*> items = {message_text(kMsgFileManagementMenu)};
    for (const auto& r : rows)
      items.push_back(r.text.c_str());
    const int choice = menu_of(items, initial);
    if (choice == 0)
      break;
    initial = choice;
    const MgmtRow& row = rows[size_t(choice - 1)];
    if (row.op == MgmtOp::kToggleMove)
      p->dvr_copy_or_move = p->dvr_copy_or_move ? 0 : 1;
    else if (row.op == MgmtOp::kSelect)
      p->dvr_group_select = uint8_t((p->dvr_group_select + 1) % 3);
    else
      run_operation(row, *p);
  }
  param_save_and_apply();
}
