// Requests of this board's OSD frame-buffer driver that the host's fb.h lacks.
// The program and the board's drivers (here the simulated board's) both use these definitions.
#pragma once

#include <linux/fb.h>
#include <sys/ioctl.h>

#include <cstdint>

// Places the frame buffer in memory the program allocated: its physical
// address and size, two 32-bit words.
struct fb_userptr_config {
  uint32_t phys;
  uint32_t size;
};
static_assert(sizeof(fb_userptr_config) == 8);
constexpr unsigned long FBIO_SET_USERPTR_CONFIG = 0x40084651;
static_assert(FBIO_SET_USERPTR_CONFIG == _IOW('F', 0x51, fb_userptr_config));

#ifndef FBIO_WAITFORVSYNC
#define FBIO_WAITFORVSYNC _IOW('F', 0x20, __u32)
#endif
