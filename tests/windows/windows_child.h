#pragma once

// Starting helper processes from the Windows tests: this test program again in another role,
// or the stand-in browser.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::test {

// Starts `program` with `arguments` (none of them ending in a backslash). With `output`, the
// child's standard output and error go to a pipe whose read end is returned there.
// Returns the process handle; throws std::runtime_error when it cannot start.
HANDLE start_child(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                   HANDLE* output = nullptr);

// Runs `program` to its end (at most `timeout_ms`), returning its exit code and everything it
// wrote to its standard output and error. Throws std::runtime_error on timeout.
DWORD run_child(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                std::string& output, DWORD timeout_ms = 60000);

// True when the process `pid` has ended within `timeout_ms` (or is not there at all).
bool process_ends(DWORD pid, DWORD timeout_ms);

}  // namespace vantrel::test
