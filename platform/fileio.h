// The file seam: every open, stat, statfs, opendir, mkdir, rename and unlink of
// an absolute path of the program goes through these calls, which map the path
// into the board root (board_root.h). Descriptors and FILE streams are real
// host ones. Writes to files on the simulated card go through pf_write /
// pf_pwrite / pf_fwrite (or a FILE from pf_fopen), so the card can answer as a
// real one would (capacity, removal, write-protect, O_DIRECT alignment).
#pragma once

#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <string>

int pf_open(const char* path, int flags, mode_t mode = 0644);
FILE* pf_fopen(const char* path, const char* mode);
// Closes a descriptor from pf_open (and forgets what the policy knew of it).
int pf_close(int fd);
int pf_fclose(FILE* f);
// The descriptor under a FILE (also one from pf_fopen for writing, which fileno does not know), for fsync and ftruncate.
int pf_fileno(FILE* f);
// Reads from a descriptor of pf_open (a pulled medium answers EIO).
ssize_t pf_read(int fd, void* buf, size_t len);
ssize_t pf_write(int fd, const void* buf, size_t len);
ssize_t pf_pwrite(int fd, const void* buf, size_t len, off_t off);
size_t pf_fwrite(const void* buf, size_t size, size_t n, FILE* f);
int pf_fsync(int fd);
int pf_ftruncate(int fd, off_t len);
// Switches O_DIRECT on or off for an open descriptor (the card enforces alignment while it is on).
int pf_set_direct(int fd, bool on);

int pf_stat(const char* path, struct stat* st);
int pf_lstat(const char* path, struct stat* st);
int pf_statfs(const char* path, struct statfs* st);
int pf_access(const char* path, int mode);
DIR* pf_opendir(const char* path);
int pf_mkdir(const char* path, mode_t mode);
int pf_rmdir(const char* path);
int pf_rename(const char* from, const char* to);
int pf_unlink(const char* path);
int pf_truncate(const char* path, off_t len);
int pf_symlink(const char* target, const char* linkpath);

// Small helpers: the whole file as text ("" and -1 when missing, -1 EFBIG when
// longer than max_bytes), and an atomic-enough write (a ".tmp" file beside it, renamed over it).
int pf_read_file(const char* path, std::string& out, size_t max_bytes = 1 << 20);
int pf_write_file(const char* path, const std::string& data);

// What the card (or any other mounted medium) says about a write before it
// happens: 0 to let it through, or an errno value (ENOSPC, EIO, EROFS, EINVAL).
// Installed by the simulated card; none means every write passes. check_write
// must only look, never count: pf_fwrite asks about bytes when it takes them
// and the stream asks again when it flushes them.
struct FileWritePolicy {
  virtual ~FileWritePolicy() = default;
  // host path of the descriptor, its open flags, where and how much.
  virtual int check_write(const std::string& host_path, int fd, int flags, off_t off, size_t len) = 0;
  virtual int check_open(const std::string& host_path, int flags) { return 0; }
  // The caller's buffer of a pf_write / pf_pwrite (O_DIRECT wants it aligned).
  virtual int check_buffer(const std::string& host_path, int flags, const void* buf) { return 0; }
  // A change of a name or a size at a path: mkdir, rmdir, rename (asked for
  // both names), unlink, truncate, symlink.
  virtual int check_change(const std::string& host_path) { return 0; }
  // fsync and ftruncate of an open descriptor.
  virtual int check_fd(const std::string& host_path, int fd, int flags) { return 0; }
  // A descriptor of pf_open is being closed.
  virtual void closed(const std::string& host_path, int fd) {}
  // A read of an open descriptor.
  virtual int check_read(const std::string& host_path, int fd) { return 0; }
  // How many of len bytes a pf_write or pf_pwrite takes (a medium may write
  // short); asked once per call, before check_write.
  virtual size_t write_limit(const std::string& host_path, size_t len) { return len; }
  // statfs of a path: -1 when the path is not on this medium (the host
  // answers), 0 when st was filled in, or an errno value.
  virtual int statfs(const std::string& host_path, struct statfs* st) { return -1; }
  // What stat and lstat of a path on the medium answer (a file system's
  // time granularity).
  virtual void adjust_stat(const std::string& host_path, struct stat* st) {}
};
void pf_set_write_policy(FileWritePolicy* policy);
// The policy in place (a medium installed later keeps it and hands on what is not its own).
FileWritePolicy* pf_write_policy();
