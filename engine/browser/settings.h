#pragma once

// How the browser is started: its command-line switches and the preferences of its throw-away
// profile, in one place, each with the reason for it. The browser runs visible on the
// operator's desktop and loads advertisements: nothing of it may ask the operator anything
// (first-run and default-browser prompts, translate offers, password and permission
// bubbles), print, or save a file.

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::cdp {

// The switches for a browser whose profile is `user_data_dir` (the pipe switches are the
// transport's).
std::vector<std::string> browser_arguments(const std::filesystem::path& user_data_dir,
                                           bool headless);

// Writes the preferences of a fresh profile into `user_data_dir` before the browser first
// starts on it. Throws std::runtime_error naming the file when it cannot be written.
void write_profile_preferences(const std::filesystem::path& user_data_dir);

}  // namespace vantrel::cdp
