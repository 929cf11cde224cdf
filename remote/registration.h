// What the command processor registers in the floors below it: the close of
// a controller's open file (core/remote_files_shared.h), the close of an open menu
// before a firmware update (record/storage_ui.h) and the overlay thread's
// command link (ui/overlay_env.h). Called once by dvr_register
// (app/registrations.cpp), before any thread.
#pragma once

void remote_register();
