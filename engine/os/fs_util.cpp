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

bool write_file_bytes(const std::filesystem::path& path, const void* data,
                      std::size_t size) noexcept {
  try {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    return static_cast<bool>(out);
  } catch (...) {
    return false;
  }
}

void write_file_atomically(const std::filesystem::path& path, const void* data, std::size_t size) {
  AtomicFile file(path);
  if (!write_file_bytes(file.part_path(), data, size)) {
    throw std::runtime_error("파일을 쓸 수 없습니다: " + path_to_utf8(path));
  }
  if (const std::error_code ec = file.commit()) {
    throw std::runtime_error("파일을 쓸 수 없습니다: " + path_to_utf8(path) + " (" +
                             describe_error(ec) + ")");
  }
}

void ensure_writable_folder(const std::filesystem::path& folder) {
  const auto refuse = [&](const std::string& reason) {
    throw std::runtime_error("폴더에 쓸 수 없습니다: " + path_to_utf8(folder) + " (" + reason +
                             "). 프로그램 폴더를 쓰기 권한이 있는 곳(예: 바탕 화면이나 문서 "
                             "폴더)으로 옮긴 뒤 다시 실행해 주세요.");
  };
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) refuse(describe_error(ec));
  if (!std::filesystem::is_directory(folder, ec)) refuse("폴더가 아닙니다");
  // Only a real write tells: under Program Files the folder may exist and still refuse files.
  const std::filesystem::path probe = folder / ".vantrel-write-check";
  if (!write_file_bytes(probe, "", 0)) refuse("파일을 만들 수 없습니다");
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
