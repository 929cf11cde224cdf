// Fuzzes the board's ZIP reader: the central directory walk, the member
// checks, the inflation of every member small enough to try, and the
// listing. A member that extracts must have exactly its recorded size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/sim/unzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZipArchive a;
  if (zip_read_directory({data, size}, a) != nullptr)
    return 0;
  if (a.members.size() > kZipMaxMembers)
    std::abort();
  std::vector<uint8_t> out;
  for (const auto& m : a.members) {
    (void)zip_member_refusal(m);
    if (m.usize > (1u << 20))
      continue;  // the reader bounds these too; inflating them here only slows the search
    if (zip_extract({data, size}, m, out) == nullptr && out.size() != m.usize)
      std::abort();
  }
  (void)zip_listing("/fuzz.zip", a);
  return 0;
}
