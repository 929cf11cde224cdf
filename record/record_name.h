// Recording file names: "<mount>/<dir>/YYYYMMDD-NNN.<ext>", the next free
// number of the day across the mounted storage, and the name handshake that
// gives the remote command handlers the name of the file just opened.
#pragma once

#include <cstddef>
#include <ctime>

// The date prefix "YYYYMMDD-" of a local time.
void recording_date_prefix(char out[16], const struct tm& local);
// "%s/%s/%s%03d.%s": mount point, sub-directory, prefix, number, extension.
int RecordingFileName(char* out, size_t size, const char* mount, const char* subdir, const char* prefix, int number,
                      const char* ext);
// A regular file of today's numbering: longer than 12 characters, the
// prefix, three digits, "." and exactly the extension.
int recording_name_filter(const char* name, const char* prefix, const char* ext);

// The lowest number 000-999 taken on no mounted row (storage lock held):
// the name built with "/media/int" as its mount point, the number stored as
// the last one used. -1 when all 1000 are taken.
int get_unused_filename(char* out, size_t size, const char* prefix, const char* ext);
// Whether today's numbering for ext has a number taken on no mounted row
// (takes the storage lock): false once all 1000 names are taken.
bool recording_name_left_today(const char* ext);
// The snapshot instance's own number: -1 until its file name is chosen, and
// -1 again when no picture reached the file (the user interface shows it).
int record_snapshot_number();
void record_snapshot_number_set(int number);

// The name handshake.
void record_name_init();
// The thread: a new file is recorded under this path (published to a waiter).
void record_name_publish(const char* path);
// The thread: a start, nothing is published yet.
void record_name_unpublish();
// The remote handlers: waits up to ms for the next published name and copies
// its part after the last "/" (at most min(size, 100) characters), or
// "unknown" on a time-out. 0, or ETIMEDOUT.
int getRecordFilename(char* dst, int size, int ms);
// The remote handlers, before they post the key that starts the thread: a
// name published from now on is kept for the next getRecordFilename (the
// user interface may take its time over the key); forget drops the wait
// when the key was refused.
void record_name_expect();
void record_name_forget();
