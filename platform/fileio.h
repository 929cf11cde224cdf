// The file seam: every open, stat, statfs, opendir, mkdir, rename and unlink of
// an absolute path of the program ("/media/mmc/DCIM/...", "/usr/html/lang")
// goes through these calls, and every write to a file on a removable medium
// through pf_write / pf_pwrite / pf_fwrite (or a FILE from pf_fopen), so the
// medium answers as it would (ENOSPC when full, EIO when removed, EROFS when
// write-protected, EINVAL for a misaligned O_DIRECT write). Descriptors and
// FILE streams are ordinary ones.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <string>

int pf_open(const char* path, int flags, mode_t mode = 0644);
FILE* pf_fopen(const char* path, const char* mode);
// Closes a descriptor from pf_open.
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
