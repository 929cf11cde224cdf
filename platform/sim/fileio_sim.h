// The simulated board's media behind the file seam (platform/fileio.h): the
// card and the USB drives install a write policy that answers as the medium
// would.
#pragma once

#include <cstddef>
#include <string>
#include <sys/statfs.h>
#include <sys/types.h>

#include "platform/fileio.h"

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
  // Of a pf_write / pf_pwrite that check_write let through, the bytes that
  // really reach the medium (it counts them): the rest is dropped silently,
  // as by a card that lost its power. Asked once per write.
  virtual size_t write_kept(const std::string& host_path, int fd, off_t off, size_t len) { return len; }
};
void pf_set_write_policy(FileWritePolicy* policy);
// The policy in place (a medium installed later keeps it and hands on what is not its own).
FileWritePolicy* pf_write_policy();

// Writes all of len bytes to a host descriptor at offset (the board's own
// files, past the seam: no board path, no write policy); false with errno set.
bool host_pwrite_all(int fd, const void* data, size_t len, off_t offset);
