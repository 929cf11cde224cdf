/*
 * Copies n bytes at p into out. When the build uses the thread sanitizer, its read checks are
 * switched off around the copy, so writes to that memory at the same time are not reported as
 * races.
 */
#include "platform/sim/scanned_out.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SCANNED_OUT_TSAN 1
#endif
#endif
#ifdef SCANNED_OUT_TSAN
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

void sim_copy_scanned_out(const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
#ifdef SCANNED_OUT_TSAN
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
  out.assign(p, p + n);
#ifdef SCANNED_OUT_TSAN
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
}
