// A scratch folder for a fuzz target: made once under /tmp, removed with
// everything in it when the fuzzer exits.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// The folder's path ("" when it cannot be made); name tells runs apart in /tmp.
inline const std::string& fuzz_scratch_dir(const char* name) {
  // Never freed, so it is still there when the removal runs at exit.
  static const std::string* dir = [name] {
    auto* d = new std::string(std::string("/tmp/dvr-fuzz-") + name + "-XXXXXX");
    if (mkdtemp(d->data()) == nullptr)
      d->clear();
    return d;
  }();
  static const bool removal_registered = [] {
    if (!dir->empty())
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(*dir, ec);
      });
    return true;
  }();
  (void)removal_registered;
  return *dir;
}
