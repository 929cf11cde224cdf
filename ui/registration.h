// What the user interface registers in the floors below it: what the storage
// layer tells it (storage events, overlay files, keys, notices, whether it has
// started; record/storage_ui.h). Called once by dvr_register
// (app/registrations.cpp), before any thread.
#pragma once

void ui_register();
