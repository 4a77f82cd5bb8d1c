// Starting this test program again as a second process, for the checks that
// need one (the single-instance guard, DPI state of a fresh process).
#pragma once

#include <string>

// Runs `exe` (this program's own file when empty) with one argument and
// returns its exit code; -1 when it could not be started or did not end
// within 30 s (it is then terminated).
int run_child(const std::wstring& argument, const std::wstring& exe = {});

// Starts this program with one argument and returns at once; the handle of
// the process, nullptr when it could not be started. The caller closes it.
void* start_child(const std::wstring& argument);

// Full path of this program's own executable.
std::wstring own_executable();

// Writes through a null pointer: the crash test's child dies in it.
void crash_on_purpose();
