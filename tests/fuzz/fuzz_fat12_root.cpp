// The update drive's FAT12 partition as the host may leave it: any bytes are
// read (bad entries skipped), then the files read are written back with one
// more, and what was written must read back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/sim/fat12.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> part(data, data + size);
  Fat12Root root;
  std::string why;
  if (fat12_read_root(part, root, why) != 0)
    return 0;
  std::vector<Fat12NewFile> files;
  for (const Fat12File& f : root.files)
    files.push_back({f.name, f.data, f.mtime});
  files.push_back({"A new long name.txt", std::vector<uint8_t>(root.geo.cluster_bytes + 3, 0x5A), 1700000000});
  if (fat12_replace_root_files(part, root, files, why) != 0)
    return 0;
  Fat12Root again;
  if (fat12_read_root(part, again, why) != 0)
    std::abort();
  for (const Fat12NewFile& f : files) {
    bool found = false;
    for (const Fat12File& g : again.files)
      found |= g.name == f.name && g.data == f.data;
    if (!found)
      std::abort();
  }
  return 0;
}
