#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// A path as UTF-8 text, for messages; the inverse builds a path from UTF-8 text.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path utf8_to_path(std::string_view utf8);

// The whole content of a file. Throws std::runtime_error naming the path on failure.
std::vector<unsigned char> read_file_bytes(const std::filesystem::path& path);

// Writes the bytes to `path` through an AtomicFile (os/atomic_file.h), so that a reader never
// sees half a file. Throws FileWriteError on failure; the part file is removed.
void write_file_atomically(const std::filesystem::path& path, const void* data, std::size_t size);

// `wanted` when nothing stands there, else the first of "{stem}_2{extension}",
// "{stem}_3{extension}", ... beside it that is free ({extension} being the last one, ".png" of
// "a_확인.png"): a file of proof is never replaced by a later one of the same name. Anything
// at a path, a dangling link or a folder included, takes it; a path whose state cannot be
// read counts as taken; when all up to MAX_NUMBERED_NAMES are, `wanted` is returned.
inline constexpr int MAX_NUMBERED_NAMES = 9999;
std::filesystem::path unused_file_path(const std::filesystem::path& wanted);

// Creates `folder` (and any missing parent) and makes sure a file can be written into it.
// Throws FileWriteError for the folder (its what() names the folder, says why and what to do)
// when it cannot be created or written.
void ensure_writable_folder(const std::filesystem::path& folder);

}  // namespace vantrel
