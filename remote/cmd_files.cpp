// The command handlers of files, storage and the metadata blocks: the remote
// file list a controller walks by index, the one file it may open to read or
// write, the log and firmware commands, and the loading of the recording and
// snapshot metadata blocks.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/containers.h"
#include "core/log.h"
#include "core/metadata.h"
#include "core/param_store.h"
#include "core/remote_files_shared.h"
#include "platform/fileio.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "record/firmware.h"
#include "record/record_file.h"
#include "remote/cmd_handlers.h"

namespace {

constexpr size_t kListedNameMax = 128;      // characters of a listed name in a reply
constexpr size_t kReadChunk = 246;          // bytes of one read reply
constexpr size_t kMetadataMax = 64 * 1024;  // bytes a metadata block may grow to
constexpr size_t kRecordingFilenameMax = 80;

// The recordings of one source as a controller walks them by index. Only the
// serial thread reads and rebuilds it; the stale mark is set from any thread.
struct RemoteFileList {
  std::vector<std::string> names;
  bool present = false;
  int source = -1;
};

// The one file a controller has open. Its lock is taken by the handlers and
// by whoever takes the storage away (export, format, shutdown), always before
// the storage lock.
struct RemoteOpenFile {
  std::mutex lock;
  int fd = -1;
  int source = -1;
  bool writing = false;
};

struct RemoteFilesState {
  RemoteFileList list;
  RemoteOpenFile file;
};

RemoteFilesState g_files;

// ---- storage numbers and paths ------------------------------------------------

// A request's storage number as a source (cmd_storage_source); false for
// a number that names none.
bool storage_source(uint64_t number, int* source) {
  *source = number <= 2 ? cmd_storage_source(unsigned(number)) : -1;
  return *source >= 0;
}

// Mount point of a mounted source (storage lock held); null when not mounted.
const char* mount_point_locked(int source) {
  const int row = filesys_source_slot(source);
  return row < 0 ? nullptr : filesys_row_mount_point(row);
}

std::string subdir_locked() {
  char subdir[40];
  filesys_get_subdir_locked(subdir, sizeof subdir);
  return subdir;
}

// The recording directory of a mounted source (storage lock held); "" when not mounted.
std::string recording_dir_locked(int source) {
  const char* point = mount_point_locked(source);
  return point ? std::string(point) + "/" + subdir_locked() : std::string();
}

// What a valid name is in the source's recording directory, not following a
// link: its mode, or 0 when there is nothing of that name (or no directory).
mode_t recording_entry(int source, const std::string& name) {
  if (!filesys_name_valid(name.c_str()))
    return 0;
  FilesysLock guard(__func__, __LINE__);
  const std::string dir = recording_dir_locked(source);
  struct stat st{};
  return !dir.empty() && pf_lstat((dir + "/" + name).c_str(), &st) == 0 ? st.st_mode : 0;
}

bool regular_recording(int source, const std::string& name) { return S_ISREG(recording_entry(source, name)); }

// ---- the file list ------------------------------------------------------------------

// The recordings (a registered container's file) and the snapshots.
bool listed_extension(const char* name) {
  const size_t n = std::strlen(name);
  return container_for_file(name) != nullptr || (n >= 4 && strcasecmp(name + n - 4, ".jpg") == 0);
}

// Reads the source's recording directory: its regular files of the listed
// kinds, in the system's alphabetic order. Empty when not mounted.
void list_read(int source) {
  RemoteFileList& l = g_files.list;
  l.names.clear();
  l.present = true;
  FilesysLock guard(__func__, __LINE__);
  const std::string dir = recording_dir_locked(source);
  DIR* d = dir.empty() ? nullptr : pf_opendir(dir.c_str());
  if (!d)
    return;
  while (const dirent* e = readdir(d)) {
    struct stat st{};
    if (listed_extension(e->d_name) && pf_lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      l.names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(l.names.begin(), l.names.end(),
            [](const std::string& a, const std::string& b) { return std::strcoll(a.c_str(), b.c_str()) < 0; });
}

// The number of entries of the source's list, read afresh when it is missing
// or stale. A rebuild leaves the mark set: every query sees the directory as
// it is now.
int list_count(int source) {
  RemoteFileList& l = g_files.list;
  if (l.source != source) {
    l.source = source;
    filelist_mark_stale();
  }
  if (!l.present || filelist_stale())
    list_read(source);
  return int(l.names.size());
}

// Opcodes 52 and 55: the source and the entry of the request's index.
uint8_t list_entry(const CmdCall& c, int* source, const std::string** name) {
  if (!storage_source(c.args[0].num, source))
    return CMD_OUT_OF_RANGE;
  const uint64_t count = uint64_t(list_count(*source));
  if (c.args[1].num >= count)
    return CMD_OUT_OF_RANGE;
  if (!g_files.list.present)
    return CMD_FILE_NOT_FOUND;
  *name = &g_files.list.names[size_t(c.args[1].num)];
  return CMD_OK;
}

void put_listed_name(CmdPacket* reply, const std::string& name) {
  pkt_put_str(reply, std::string_view(name).substr(0, kListedNameMax));
}

// ---- the remote open file ---------------------------------------------------------------

// The name of an open request below the mount point: one plain component
// (the top of the storage, where the logs and firmware images lie), or the
// recording sub-directory, "/" and one (a listed recording).
bool open_name_valid(const std::string& name, const std::string& subdir) {
  if (filesys_name_valid(name.c_str()))
    return true;
  return name.size() > subdir.size() + 1 && name.compare(0, subdir.size(), subdir) == 0 &&
         name[subdir.size()] == '/' && filesys_name_valid(name.c_str() + subdir.size() + 1);
}

// Whether the recorder writes the file at path now.
bool recorder_writes(const std::string& path) {
  struct stat st{};
  return pf_lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && record_file_busy(st.st_dev, st.st_ino);
}

// Opens the request's file (file lock held): the descriptor, or -1 with errno;
// *busy when it is the file being recorded.
int open_on_source(int source, const std::string& name, bool writing, bool* busy) {
  FilesysLock guard(__func__, __LINE__);
  const char* point = mount_point_locked(source);
  if (!point) {
    errno = ENODEV;
    return -1;
  }
  if (!open_name_valid(name, subdir_locked())) {
    errno = EINVAL;
    return -1;
  }
  const std::string path = std::string(point) + "/" + name;
  if (!writing)
    return open_regular_file(path.c_str(), false);
  if (recorder_writes(path)) {
    *busy = true;
    errno = EBUSY;
    return -1;
  }
  if (filesys_add_writer(source) < 0) {
    errno = EROFS;
    return -1;
  }
  const int fd = open_regular_file(path.c_str(), true);
  if (fd < 0) {
    const int e = errno;
    filesys_remove_writer(source);
    errno = e;
  }
  return fd;
}

// Closes the open file (file lock held), with its writer.
void file_close_locked(RemoteOpenFile& f) {
  const off_t pos = lseek(f.fd, 0, SEEK_CUR);
  log_printf("%s: %s %d bytes\n", "cmd_close_file", f.writing ? "wrote" : "read", int(pos < 0 ? 0 : pos));
  pf_close(f.fd);
  f.fd = -1;
  if (f.writing) {
    {
      FilesysLock guard(__func__, __LINE__);
      filesys_remove_writer(f.source);
    }
    filelist_set_dirty();
  }
}

// ---- the metadata blocks ------------------------------------------------------------------------

// Opcodes 25 and 45: no bytes empty the block, others are appended; either
// way the block waits disabled for its enable request. A block that would
// pass kMetadataMax stays as it was.
uint8_t metadata_load(MetadataKind kind, std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> g(metadata_mutex());
  MetadataBlock& b = metadata_block(kind);
  if (bytes.empty()) {
    std::vector<uint8_t>().swap(b.data);
  } else {
    if (b.data.size() + bytes.size() > kMetadataMax)
      return CMD_NO_MEMORY;
    try {
      b.data.reserve(b.data.size() + bytes.size());
    } catch (const std::bad_alloc&) {
      return CMD_NO_MEMORY;
    }
    b.data.insert(b.data.end(), bytes.begin(), bytes.end());
  }
  b.enabled = 0;
  return CMD_OK;
}

uint8_t metadata_enable_request(MetadataKind kind, uint64_t value) {
  if (value > 1)
    return CMD_OUT_OF_RANGE;
  std::lock_guard<std::mutex> g(metadata_mutex());
  metadata_block(kind).enabled = uint8_t(value);
  return CMD_OK;
}

bool has_control_character(std::string_view text) {
  for (unsigned char ch : text)
    if (ch < 0x20 || ch == 0x7F)
      return true;
  return false;
}

}  // namespace

void cmd_files_close_on(int source) {
  RemoteOpenFile& f = g_files.file;
  std::lock_guard<std::mutex> g(f.lock);
  if (f.fd >= 0 && (source < 0 || source == f.source))
    file_close_locked(f);
}

// ---- what the recorder calls -------------------------------------------------------------------

void remote_files_release() {
  remote_file_close();
  std::vector<std::string>().swap(g_files.list.names);
  g_files.list.present = false;
  g_files.list.source = -1;
  filelist_mark_stale();
}

// ---- the handlers ------------------------------------------------------------------------------------

uint8_t cmd_set_recording_filename(CmdCall& c) {
  const std::string_view text = c.args[0].text;
  // Texts are stored in the settings, one line each in "config.txt".
  if (text.size() >= kRecordingFilenameMax || has_control_character(text))
    return CMD_OUT_OF_RANGE;
  return param_set_by_name("Recording.Filename", text.data(), text.size()) ? CMD_OUT_OF_RANGE : CMD_OK;
}

uint8_t cmd_recording_metadata(CmdCall& c) { return metadata_load(kMetadataRecording, c.args[0].rest); }

uint8_t cmd_recording_metadata_enable(CmdCall& c) {
  return metadata_enable_request(kMetadataRecording, c.args[0].num);
}

uint8_t cmd_snapshot_metadata(CmdCall& c) { return metadata_load(kMetadataSnapshot, c.args[0].rest); }

uint8_t cmd_snapshot_metadata_enable(CmdCall& c) { return metadata_enable_request(kMetadataSnapshot, c.args[0].num); }

uint8_t cmd_update_firmware(CmdCall& c) {
  const char* fn = "cmd_update_firmware";
  log_printf("%s: enter\n", fn);
  if (firmware_update_in_progress()) {
    log_printf("%s: firmware update already in progress\n", fn);
    return CMD_UNAVAILABLE;
  }
  int source = 0;
  if (!storage_source(c.args[0].num, &source)) {
    log_printf("%s: storagedevice %d -> %d\n", fn, int(c.args[0].num), CMD_OUT_OF_RANGE);
    return CMD_OUT_OF_RANGE;
  }
  log_printf("%s: 1\n", fn);
  const std::string name(c.args[1].text);
  const std::string path = filesys_get_file_on(source, name.c_str());
  struct stat st{};
  if (path.empty() || pf_lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log_printf("%s: storagedevice %d file %s\n", fn, int(c.args[0].num), name.c_str());
    return CMD_FILE_IO;
  }
  if (firmware_update_from_file(path.c_str()) != 0)
    return CMD_FILE_IO;
  log_printf("%s: returning\n", fn);
  return CMD_OK;
}

uint8_t cmd_save_log(CmdCall& c) {
  int source = 0;
  if (!storage_source(c.args[0].num, &source) || c.args[1].num > 1)
    return CMD_OUT_OF_RANGE;
  const int rc = filesys_save_log_to(source, int(c.args[1].num));
  filelist_set_dirty();
  return rc < 0 ? CMD_FILE_IO : CMD_OK;
}

uint8_t cmd_get_file_count(CmdCall& c) {
  int source = 0;
  if (!storage_source(c.args[0].num, &source))
    return CMD_OUT_OF_RANGE;
  pkt_put_u32(c.reply, uint32_t(list_count(source)));
  return CMD_OK;
}

uint8_t cmd_get_disk_space(CmdCall& c) {
  c.failure_words = 2;
  int source = 0;
  if (!storage_source(c.args[0].num, &source))
    return CMD_OUT_OF_RANGE;
  filesys_recalculate_free_space(source);
  pkt_put_u32(c.reply, uint32_t(filesys_free_space(source) / 1000));
  pkt_put_u32(c.reply, uint32_t(filesys_total_space(source) / 1000));
  return CMD_OK;
}

uint8_t cmd_get_file_name(CmdCall& c) {
  int source = 0;
  const std::string* name = nullptr;
  if (const uint8_t st = list_entry(c, &source, &name))
    return st;
  put_listed_name(c.reply, *name);
  return CMD_OK;
}

uint8_t cmd_delete_file(CmdCall& c) {
  int source = 0;
  if (!storage_source(c.args[0].num, &source))
    return CMD_OUT_OF_RANGE;
  const std::string name(c.args[1].text);
  // Only a recording itself goes: never a link or what it points to.
  const int rc = regular_recording(source, name) ? filesys_delete(source, name.c_str(), nullptr) : -1;
  filelist_set_dirty();
  return rc != 0 ? CMD_FILE_NOT_FOUND : CMD_OK;
}

uint8_t cmd_rename_file(CmdCall& c) {
  int source = 0;
  if (!storage_source(c.args[0].num, &source))
    return CMD_OUT_OF_RANGE;
  const std::string from(c.args[1].text), to(c.args[2].text);
  if (filesys_name_valid(from.c_str()) && filesys_name_valid(to.c_str()) && from != to) {
    // Only a recording itself is renamed, and never over anything, a link included.
    if (!regular_recording(source, from))
      return CMD_FILE_NOT_FOUND;
    if (recording_entry(source, to) != 0)
      return CMD_OUT_OF_RANGE;
  }
  const int rc = filesys_rename(source, from.c_str(), to.c_str());
  filelist_set_dirty();
  switch (rc) {
    case 0: return CMD_OK;
    case -1:
    case -3: return CMD_FILE_IO;
    case -2: return CMD_OUT_OF_RANGE;
    default: return CMD_FILE_NOT_FOUND;
  }
}

uint8_t cmd_get_file_info(CmdCall& c) {
  int source = 0;
  const std::string* name = nullptr;
  if (const uint8_t st = list_entry(c, &source, &name))
    return st;
  std::string dir;
  {
    FilesysLock guard(__func__, __LINE__);
    dir = recording_dir_locked(source);
  }
  if (dir.empty())
    return CMD_NO_MEMORY;
  const int64_t size = get_file_size((dir + "/" + *name).c_str());
  put_listed_name(c.reply, *name);
  pkt_put_u32(c.reply, uint32_t(size));
  return CMD_OK;
}

uint8_t cmd_open_file(CmdCall& c) {
  int source = 0;
  if (!storage_source(c.args[0].num, &source))
    return CMD_OUT_OF_RANGE;
  RemoteOpenFile& f = g_files.file;
  std::lock_guard<std::mutex> g(f.lock);
  if (f.fd >= 0)
    file_close_locked(f);
  const bool writing = c.args[1].num != 0;
  const std::string name(c.args[2].text);
  bool busy = false;
  const int fd = open_on_source(source, name, writing, &busy);
  log_printf("%s: %s w=%d %s\n", "cmd_open_file", name.c_str(), writing ? 1 : 0, fd < 0 ? std::strerror(errno) : "");
  if (fd < 0)
    return busy ? CMD_UNAVAILABLE : CMD_FILE_NOT_FOUND;
  f.fd = fd;
  f.source = source;
  f.writing = writing;
  if (writing)
    filelist_set_dirty();
  return CMD_OK;
}

uint8_t cmd_close_file(CmdCall&) {
  RemoteOpenFile& f = g_files.file;
  std::lock_guard<std::mutex> g(f.lock);
  if (f.fd < 0)
    return CMD_UNAVAILABLE;
  file_close_locked(f);
  return CMD_OK;
}

uint8_t cmd_read_file(CmdCall& c) {
  RemoteOpenFile& f = g_files.file;
  std::lock_guard<std::mutex> g(f.lock);
  if (f.fd < 0 || f.writing)
    return CMD_UNAVAILABLE;
  uint8_t buf[kReadChunk];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = pf_read(f.fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // A failed read is no end of file: the controller must not take a cut copy for whole.
      log_printf("%s: %s\n", "CMD_READ_FILE", std::strerror(errno));
      return CMD_FILE_IO;
    }
    if (n == 0)
      break;
    got += size_t(n);
  }
  pkt_put_bytes(c.reply, buf, got);
  return CMD_OK;
}

uint8_t cmd_write_file(CmdCall& c) {
  RemoteOpenFile& f = g_files.file;
  std::lock_guard<std::mutex> g(f.lock);
  if (f.fd < 0 || !f.writing)
    return CMD_UNAVAILABLE;
  const std::span<const uint8_t> data = c.args[0].rest;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = pf_write(f.fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += size_t(n);
  }
  const uint8_t rc = done == data.size() ? CMD_OK : CMD_FILE_IO;
  filelist_set_dirty();
  log_printf("CMD_WRITE_FILE: ret=%d rc=%d\n", rc == CMD_OK ? int(done) : -1, rc);
  return rc;
}
