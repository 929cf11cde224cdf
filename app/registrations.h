// The calls the lower floors make upwards, registered in one place: every
// program calls dvr_register first, before any thread and before it calls the
// program (the simulated board's main, the test programs' main, the tools, the
// fuzz targets' initialisation). A call up made before it is reported by
// hook_unset (core/hooks.h): a debug build stops there.
#pragma once

void dvr_register();
