#pragma once

// Inside the XLSX reader: A1-style cell references (shift_formula itself is public, in
// xlsx_reader.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::xlsx {

inline constexpr std::uint32_t MAX_ROW = 1048576;
inline constexpr std::uint32_t MAX_COLUMN = 16384;

struct CellRef {
  std::uint32_t row = 0;     // 0 when the reference names no row
  std::uint32_t column = 0;  // 0 when the reference names no column
};

// "B7", "XFD1048576", or the column letters alone; nothing when malformed or off the sheet.
std::optional<CellRef> parse_reference(std::string_view text);

// 1 gives "A", 28 gives "AB".
std::string column_letters(std::uint32_t column);

}  // namespace vantrel::xlsx
