#include "engine/site_list.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "engine/failure_text.h"
#include "formats/utf8_text.h"
#include "os/fs_util.h"
#include "xlsx/xlsx_reader.h"

namespace vantrel {

namespace {

// Column A holds the address, column B the active flag; nothing further is read.
constexpr std::size_t COLUMNS_READ = 2;

std::string number_text(double number) {
  char buffer[64];
  // Whole numbers as plain digits (7, not 7.0); anything else as the shortest text that
  // reads back as the same double. Beyond 1e21 digits stop being meaningful.
  const bool whole =
      std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e21;
  const auto result =
      whole ? std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed)
            : std::to_chars(buffer, buffer + sizeof buffer, number);
  return std::string(buffer, result.ptr);
}

// The text a cell gives; empty for no value, empty text, the number zero and FALSE.
std::string cell_text(const XlsxValue& value) {
  switch (value.kind) {
    case XlsxKind::empty:
      return {};
    case XlsxKind::number:
      return value.number == 0.0 ? std::string() : number_text(value.number);
    case XlsxKind::boolean:
      return value.boolean ? "True" : "";
    case XlsxKind::text:
    case XlsxKind::error:
    case XlsxKind::date:
      return value.text;
  }
  return {};
}

// Unicode's White_Space characters, plus the information separators U+001C..U+001F, which
// pasted text often drags along. U+200B (zero-width space) is not among them.
bool is_trimmed(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_trimmed(utf8::decode(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = utf8::previous_start(text, end);
    std::size_t probe = start;
    if (!is_trimmed(utf8::decode(text, probe))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string cell_text_at(const XlsxRow& row, std::size_t column) {
  return column < row.cells.size() ? trim(cell_text(row.cells[column])) : std::string();
}

// Unicode's control characters (C0, DEL and C1). A workbook can carry them as "_xHHHH_" escapes;
// in an address they are never part of what the operator meant to visit: the browser drops
// some and refuses others, a log line would break at them and a workbook cell cannot hold them.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The first control character in `text`, or nothing.
std::optional<char32_t> first_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = utf8::decode(text, i);
    if (is_control(c)) return c;
  }
  return std::nullopt;
}

std::string code_point_text(char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return buffer;
}

}  // namespace

std::vector<std::string> load_urls(const std::filesystem::path& config_file, const LogFn& log_fn) {
  const auto log = [&](const std::string& line) {
    if (log_fn) log_fn(line);
  };
  std::error_code ec;
  // Only a definite "not there" counts as missing; any other trouble surfaces as a read failure.
  if (std::filesystem::status(config_file, ec).type() == std::filesystem::file_type::not_found) {
    log("❌ sites.xlsx 파일이 없습니다.");
    log("위치 확인: " + path_to_utf8(config_file));
    return {};
  }

  std::vector<std::string> collected;
  std::vector<std::string> refusals;  // logged only when the whole sheet was read
  try {
    const XlsxSheet sheet = read_active_sheet(config_file, COLUMNS_READ);
    for (const XlsxRow& row : sheet.rows) {
      if (row.number < 2) continue;  // the header row
      std::string address = cell_text_at(row, 0);
      if (address.empty()) continue;
      const std::string flag = cell_text_at(row, 1);
      if (flag == "N" || flag == "n") continue;
      if (const auto control = first_control(address)) {
        refusals.push_back("⚠️ sites.xlsx " + std::to_string(row.number) +
                           "행: 주소에 제어 문자(" + code_point_text(*control) +
                           ")가 있어 이 행은 건너뜁니다.");
        continue;
      }
      collected.push_back(std::move(address));
    }
  } catch (const std::exception& error) {
    log("❌ sites.xlsx 읽기 실패: " + describe_failure(error));
    return {};
  } catch (...) {
    log("❌ sites.xlsx 읽기 실패: 알 수 없는 오류");
    return {};
  }
  for (const std::string& line : refusals) log(line);

  std::vector<std::string> urls;
  std::unordered_set<std::string> seen;
  for (auto& address : collected) {
    if (seen.insert(address).second) urls.push_back(std::move(address));
  }
  return urls;
}

}  // namespace vantrel
