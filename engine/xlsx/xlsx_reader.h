#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// What a cell holds, as the workbook stores it. Nothing is computed.
enum class XlsxKind {
  empty,    // no value (a styled cell, an empty <v>, a cell that is not there)
  text,     // a string, or a formula cell: "=" followed by the formula
  number,   // a number; dates in number cells stay serial numbers
  boolean,  // a logical value
  error,    // an error value such as "#N/A", kept as its text
  date,     // an ISO 8601 date cell (t="d"), kept as its text
};

struct XlsxValue {
  XlsxKind kind = XlsxKind::empty;
  std::string text;  // for text, error and date
  double number = 0.0;
  bool boolean = false;
};

struct XlsxRow {
  std::uint32_t number = 0;      // 1 for the first row of the sheet
  std::vector<XlsxValue> cells;  // cells[i] is column i + 1; empty cells at the end are left out
};

struct XlsxSheet {
  std::string name;
  std::vector<XlsxRow> rows;  // ascending by number; only rows holding a value in the columns read
};

// Limits that keep a hostile or damaged file from exhausting memory. Exceeding one is a
// read failure, never a truncated result.
inline constexpr std::uintmax_t XLSX_MAX_FILE_BYTES = 100u * 1024 * 1024;  // the workbook file
inline constexpr std::size_t XLSX_MAX_PART_BYTES = 64u * 1024 * 1024;      // one XML part, unpacked
inline constexpr std::size_t XLSX_MAX_TEXT_BYTES = 256u * 1024 * 1024;  // all cell texts returned

// Reads the active sheet of the XLSX workbook at `path`: the sheet whose tab was active when
// the workbook was saved (its workbookView's activeTab), the first sheet when none is
// recorded. Only columns 1..`max_columns` are materialised, so a very wide or very tall sheet
// costs memory only for what those columns hold.
//
// Shared strings, inline strings and rich text are given as their plain text (phonetic runs
// left out, "_xHHHH_" escapes decoded). A cell holding a formula gives "=" and the formula
// text, never the cached result; a cell that shares another cell's formula gives that formula
// with its relative references moved to the cell; a cell inside an array formula's range
// gives the array formula. Strict OOXML, any namespace prefixes, missing `r` attributes and
// workbooks stored outside "xl/" are understood.
//
// Every part read must be well-formed XML text: UTF-8 or UTF-16 (no other encoding, named or
// not), only characters XML 1.0 allows, complete character references and no entities but the
// five predefined ones. Parts the reader has no use for (styles, themes, document
// properties) are not read and so not checked.
//
// Throws std::runtime_error with a Korean description of what is wrong (not a zip package,
// damaged entry, missing part, XML that is not well-formed, naming the part and the cell
// where it is known, a limit exceeded, no readable active sheet).
XlsxSheet read_active_sheet(const std::filesystem::path& path, std::size_t max_columns);

// The same for the sheet at `index` in the workbook's order of sheets (0 for the first),
// whichever tab is active. Throws as above, and when there is no such sheet.
XlsxSheet read_sheet(const std::filesystem::path& path, std::size_t index, std::size_t max_columns);

// The formula `formula` (without "=") as it reads in a cell `rows` rows below and `columns`
// columns right of the cell it was written for: relative A1-style references move, "$"-fixed
// parts stay, references moved off the sheet become "#REF!". Text in quotes is left alone.
std::string shift_formula(std::string_view formula, long rows, long columns);

}  // namespace vantrel
