// Writes the demo's sites.xlsx: a Korean header row, then one active row per demo page, each
// as a file:// address of the page's absolute path.
//
//   vantrel_demo_sites <sites.xlsx> <page.html>...
#include <cstdio>
#include <filesystem>
#include <string>

#include <xlsxwriter.h>

namespace {

// Percent-encodes everything but the characters that a file URL's path may hold as they are,
// so that folders with spaces or Korean names give a valid address.
std::string file_url(const std::filesystem::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : std::filesystem::canonical(path).generic_u8string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 0x0F];
    }
  }
  return url;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <sites.xlsx> <page.html>...\n", argv[0]);
    return 2;
  }
  lxw_workbook* book = workbook_new(argv[1]);
  if (book == nullptr) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  lxw_worksheet* sheet = workbook_add_worksheet(book, "사이트");
  lxw_format* header = workbook_add_format(book);
  format_set_bold(header);
  worksheet_set_column(sheet, 0, 0, 70, nullptr);
  worksheet_set_column(sheet, 1, 1, 16, nullptr);
  worksheet_set_column(sheet, 2, 2, 30, nullptr);
  worksheet_write_string(sheet, 0, 0, "사이트 주소 (URL)", header);
  worksheet_write_string(sheet, 0, 1, "사용 여부 (Y/N)", header);
  worksheet_write_string(sheet, 0, 2, "메모", header);
  lxw_row_t row = 1;
  for (int i = 2; i < argc; ++i, ++row) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(argv[i], ec)) {
      std::fprintf(stderr, "no such page: %s\n", argv[i]);
      workbook_close(book);
      return 1;
    }
    worksheet_write_string(sheet, row, 0, file_url(argv[i]).c_str(), nullptr);
    worksheet_write_string(sheet, row, 1, "Y", nullptr);
    worksheet_write_string(
        sheet, row, 2,
        ("데모 페이지: " + std::filesystem::path(argv[i]).filename().string()).c_str(), nullptr);
  }
  if (workbook_close(book) != LXW_NO_ERROR) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
