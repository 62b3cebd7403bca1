#include "os/fs_util.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "os/atomic_file.h"
#include "os/error_text.h"

namespace vantrel {

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path utf8_to_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::vector<unsigned char> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("파일을 열 수 없습니다: " + path_to_utf8(path) + " (" +
                             describe_errno(errno) + ")");
  }
  std::vector<unsigned char> bytes;
  char buffer[64 * 1024];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
  }
  if (in.bad()) throw std::runtime_error("파일을 읽을 수 없습니다: " + path_to_utf8(path));
  return bytes;
}

void write_file_atomically(const std::filesystem::path& path, const void* data, std::size_t size) {
  AtomicFile file(path);
  file.write(data, size);
  file.commit();
}

void ensure_writable_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) throw FileWriteError(ec, folder, true);
  // Only a real write tells: under Program Files the folder may exist and still refuse files.
  const std::filesystem::path probe = folder / ".vantrel-write-check";
  try {
    write_file_atomically(probe, "", 0);
  } catch (const FileWriteError& e) {
    throw FileWriteError(e.code(), folder, true);
  }
  std::filesystem::remove(probe, ec);
}

std::filesystem::path unused_file_path(const std::filesystem::path& wanted) {
  const auto free = [](const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() ==
           std::filesystem::file_type::not_found;
  };
  if (free(wanted)) return wanted;
  const std::filesystem::path folder = wanted.parent_path();
  const std::string stem = path_to_utf8(wanted.stem());
  const std::string extension = path_to_utf8(wanted.extension());
  // A folder that cannot be looked into shows no free name: its write says why.
  for (int n = 2; n <= MAX_NUMBERED_NAMES; ++n) {
    std::filesystem::path candidate =
        folder / utf8_to_path(stem + "_" + std::to_string(n) + extension);
    if (free(candidate)) return candidate;
  }
  return wanted;
}

}  // namespace vantrel
