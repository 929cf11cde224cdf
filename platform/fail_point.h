// Failure injection for tests: a named step of the program fails on purpose
// when its name is listed in the environment variable DVR_FAIL_POINTS
// (comma-separated), so tests can prove that every failure path ends cleanly.
#pragma once

// Whether the step of that name is to fail.
bool fail_point(const char* name);
