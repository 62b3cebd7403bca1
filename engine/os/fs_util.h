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

// Writes the bytes to `path` through an AtomicFile, so that a reader never sees half a file.
// Throws std::runtime_error naming the path on failure; the part file is removed.
void write_file_atomically(const std::filesystem::path& path, const void* data, std::size_t size);

// Writes the bytes straight to `path` (replacing it). Returns false on any failure.
bool write_file_bytes(const std::filesystem::path& path, const void* data,
                      std::size_t size) noexcept;

// Creates `folder` (and any missing parent) and makes sure a file can be written into it.
// Throws std::runtime_error with a Korean message that names the folder, says why and what to
// do, when it cannot be created or written.
void ensure_writable_folder(const std::filesystem::path& folder);

}  // namespace vantrel
