// What the display registers in the floors below it: the capture's reset
// reaching the display (capture/capture_display.h) and the video standards'
// picture sizes (BufferGfx_setResolutionRule, platform/dmai/dmai.h). Called
// once by dvr_register (app/registrations.cpp), before any thread.
#pragma once

void display_register();
