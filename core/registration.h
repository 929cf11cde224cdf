// What core registers in the floor below it: the platform's log lines join
// the program's log. Called once, first, by dvr_register
// (app/registrations.cpp), before any thread.
#pragma once

void core_register();
