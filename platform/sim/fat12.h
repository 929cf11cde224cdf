// A FAT12 file system in memory: the update drive's partition as the
// simulated kernel reads and writes it. Only the root directory's regular
// files are served (what the board's loop mount shows); folders, the volume
// label and entries that cannot be read are kept as they are.
//
// The reader takes any bytes (the host may be writing the image meanwhile):
// every field is checked against the partition's size, cluster chains are
// bounded by the cluster count and a chain that loops, leaves the data area
// or ends before the file does makes that file skipped, never the whole
// drive. Times are read as UTC at FAT's 2 s granularity.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

struct Fat12Geometry {
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_cluster = 0;
  uint32_t reserved_sectors = 0;
  uint32_t fats = 0;
  uint32_t root_entries = 0;
  uint32_t sectors_per_fat = 0;
  uint32_t total_sectors = 0;
  // Derived, in bytes from the partition's start.
  uint64_t fat_offset = 0;
  uint64_t root_offset = 0;
  uint64_t data_offset = 0;
  uint32_t cluster_bytes = 0;
  uint32_t clusters = 0;  // data clusters: numbers 2 .. clusters + 1
};

// One file of the root directory as read.
struct Fat12File {
  std::string name;            // the long name when one is valid, else the 8.3 name
  std::vector<uint8_t> data;
  time_t mtime = 0;            // UTC, even seconds
  uint32_t first_slot = 0;     // directory slots it takes (long-name entries first)
  uint32_t slots = 0;
  std::vector<uint32_t> chain; // its clusters, in order
};

struct Fat12Root {
  Fat12Geometry geo;
  std::vector<Fat12File> files;
  std::vector<std::string> skipped;  // "NAME: reason" for every entry left out
};

// Reads the boot sector. 0, or -1 with the reason.
int fat12_geometry(std::span<const uint8_t> part, Fat12Geometry& geo, std::string& why);
// Reads the root directory's files. 0, or -1 with the reason when the
// partition itself is unreadable (no FAT12 boot sector, regions past its end).
int fat12_read_root(std::span<const uint8_t> part, Fat12Root& root, std::string& why);

// A file to write into the root directory.
struct Fat12NewFile {
  std::string name;
  std::vector<uint8_t> data;
  time_t mtime = 0;  // UTC; stored rounded down to even seconds
};

// Replaces the files read before (root.files: their entries are freed when
// they still hold what was read) by the given ones, in place. Nothing is
// changed unless all of them fit (clusters and directory slots); the other
// entries and their clusters stay. 0, or -1 with the reason.
int fat12_replace_root_files(std::span<uint8_t> part, const Fat12Root& root, const std::vector<Fat12NewFile>& files,
                             std::string& why);

// Bytes a set of file sizes takes in clusters of this geometry.
uint64_t fat12_cluster_bytes_for(const Fat12Geometry& geo, uint64_t size);
// Free data clusters now (what a write may still take).
uint32_t fat12_free_clusters(std::span<const uint8_t> part, const Fat12Geometry& geo);

// FAT's date and time words for a UTC time (rounded down to even seconds;
// clamped to 1980..2107) and back.
void fat12_time_words(time_t t, uint16_t& date, uint16_t& time);
time_t fat12_time_from_words(uint16_t date, uint16_t time);
