#include "os/fs_util.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace vantrel {

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path utf8_to_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

namespace {

std::string describe_errno(int err) { return std::system_category().message(err); }

}  // namespace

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
  std::filesystem::path part = path;
  part += ".part";
  if (!write_file_bytes(part, data, size)) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    throw std::runtime_error("파일을 쓸 수 없습니다: " + path_to_utf8(path));
  }
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    throw std::runtime_error("파일을 쓸 수 없습니다: " + path_to_utf8(path) + " (" + ec.message() +
                             ")");
  }
}

}  // namespace vantrel
