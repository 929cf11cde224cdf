/*
 * Maps the twelve fixed-size standard numbers, 5 to 16, to their picture size by a linear scan,
 * leaving width and height untouched and returning -1 for any other number.
 */
#include "display/videostd_placeholder.h"

// Placeholder until the video output's standards table exists.
int videostd_resolution_placeholder(int32_t videoStd, int32_t* width, int32_t* height) {
  struct Size {
    int32_t std, w, h;
  };
  static constexpr Size kSizes[] = {
      {5, 720, 480},    {6, 720, 576},    {7, 720, 480},    {8, 720, 576},
      {9, 1280, 720},   {10, 1280, 720},  {11, 1280, 720},  {12, 1920, 1080},
      {13, 1920, 1080}, {14, 1920, 1080}, {15, 1920, 1080}, {16, 1920, 1080},
  };
  for (const Size& s : kSizes)
    if (s.std == videoStd) {
      *width = s.w;
      *height = s.h;
      return 0;
    }
  return -1;
}
