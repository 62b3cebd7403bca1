#include "xlsx/xlsx_formula.h"

#include <cctype>
#include <charconv>
#include <system_error>

#include "xlsx/xlsx_reader.h"

namespace vantrel {

namespace xlsx {

std::optional<CellRef> parse_reference(std::string_view text) {
  CellRef ref;
  std::size_t i = 0;
  while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) {
    if (i == 3) return std::nullopt;
    ref.column = ref.column * 26 + static_cast<std::uint32_t>(
                                       std::toupper(static_cast<unsigned char>(text[i])) - 'A' + 1);
    ++i;
  }
  if (i < text.size()) {
    if (text.size() - i > 7) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), ref.row);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (ref.row == 0 || ref.row > MAX_ROW) return std::nullopt;
  }
  if (ref.column > MAX_COLUMN) return std::nullopt;
  return ref;
}

std::string column_letters(std::uint32_t column) {
  std::string letters;
  for (; column > 0; column = (column - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (column - 1) % 26));
  }
  return letters;
}

}  // namespace xlsx

namespace {

using xlsx::column_letters;
using xlsx::MAX_COLUMN;
using xlsx::MAX_ROW;
using xlsx::parse_reference;

// Splits "$A$1" into its parts: fixed column, letters, fixed row, digits.
struct RefParts {
  bool column_fixed = false;
  std::string_view letters;
  bool row_fixed = false;
  std::string_view digits;
};

std::optional<RefParts> split_reference(std::string_view token) {
  RefParts parts;
  std::size_t i = 0;
  if (i < token.size() && token[i] == '$') {
    parts.column_fixed = true;
    ++i;
  }
  std::size_t start = i;
  while (i < token.size() && std::isalpha(static_cast<unsigned char>(token[i]))) ++i;
  parts.letters = token.substr(start, i - start);
  if (i < token.size() && token[i] == '$') {
    if (parts.letters.empty()) return std::nullopt;
    parts.row_fixed = true;
    ++i;
  }
  start = i;
  while (i < token.size() && std::isdigit(static_cast<unsigned char>(token[i]))) ++i;
  parts.digits = token.substr(start, i - start);
  if (i != token.size() || (parts.letters.empty() && parts.digits.empty())) return std::nullopt;
  if (parts.letters.size() > 3 || parts.digits.size() > 7) return std::nullopt;
  if (parts.letters.empty() && parts.column_fixed && !parts.digits.empty()) {
    // "$7" is a fixed row alone.
    parts.row_fixed = true;
    parts.column_fixed = false;
  }
  return parts;
}

// Moves one reference part; nothing when it leaves the sheet.
std::optional<std::string> shift_parts(const RefParts& parts, long rows, long columns) {
  std::string out;
  if (!parts.letters.empty()) {
    const auto ref = parse_reference(parts.letters);
    if (!ref || ref->column == 0) return std::nullopt;
    const long column = static_cast<long>(ref->column) + (parts.column_fixed ? 0 : columns);
    if (column < 1 || column > static_cast<long>(MAX_COLUMN)) return std::nullopt;
    out += parts.column_fixed ? "$" : "";
    out += column_letters(static_cast<std::uint32_t>(column));
  }
  if (!parts.digits.empty()) {
    long row = 0;
    std::from_chars(parts.digits.data(), parts.digits.data() + parts.digits.size(), row);
    row += parts.row_fixed ? 0 : rows;
    if (row < 1 || row > static_cast<long>(MAX_ROW)) return std::nullopt;
    out += parts.row_fixed ? "$" : "";
    out += std::to_string(row);
  }
  return out;
}

bool is_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '.' || c == '$' || c == '\\' || u >= 0x80;
}

enum class RefKind { none, cell, column, row };

RefKind kind_of(const std::optional<RefParts>& parts) {
  if (!parts) return RefKind::none;
  if (!parts->letters.empty()) return parts->digits.empty() ? RefKind::column : RefKind::cell;
  return parts->digits.empty() ? RefKind::none : RefKind::row;
}

// Copies a formula piece by piece, moving the references in it.
class FormulaShifter {
 public:
  FormulaShifter(std::string_view formula, long rows, long columns)
      : formula_(formula), rows_(rows), columns_(columns) {
    out_.reserve(formula.size() + 8);
  }

  std::string run() && {
    while (i_ < formula_.size()) {
      const char c = formula_[i_];
      if (c == '"' || c == '\'') {
        copy_quoted(c);
      } else if (c == '[') {
        copy_bracketed();
      } else if (is_name_char(c)) {
        copy_name();
      } else {
        out_ += formula_[i_++];
      }
    }
    return std::move(out_);
  }

 private:
  char peek() const { return i_ < formula_.size() ? formula_[i_] : '\0'; }

  // A text literal or a quoted sheet name, in which a doubled quote stands for one.
  void copy_quoted(char quote) {
    out_ += formula_[i_++];
    while (i_ < formula_.size()) {
      const char c = formula_[i_++];
      out_ += c;
      if (c != quote) continue;
      if (peek() != quote) break;
      out_ += formula_[i_++];
    }
  }

  // Structured and external references: copied as written.
  void copy_bracketed() {
    int depth = 0;
    do {
      if (formula_[i_] == '[') ++depth;
      if (formula_[i_] == ']') --depth;
      out_ += formula_[i_++];
    } while (i_ < formula_.size() && depth > 0);
  }

  std::string_view read_name() {
    const std::size_t start = i_;
    while (i_ < formula_.size() && is_name_char(formula_[i_])) ++i_;
    return formula_.substr(start, i_ - start);
  }

  void copy_name() {
    const std::string_view name = read_name();
    const char next = peek();
    if (next == '(' || next == '!') {
      out_ += name;  // a function or a sheet name
      return;
    }
    const auto parts = split_reference(name);
    const RefKind kind = kind_of(parts);
    if (kind == RefKind::cell) {
      const auto moved = shift_parts(*parts, rows_, columns_);
      out_ += moved ? *moved : "#REF!";
      return;
    }
    if ((kind == RefKind::column || kind == RefKind::row) && next == ':' &&
        copy_line_range(*parts, kind))
      return;
    out_ += name;
  }

  // Whole columns ("A:C") and whole rows ("2:5") come in pairs around a colon. `first` has
  // been read; when what follows the colon is not its partner, nothing more is taken.
  bool copy_line_range(const RefParts& first, RefKind kind) {
    const std::size_t colon = i_++;
    const auto second = split_reference(read_name());
    if (kind_of(second) != kind) {
      i_ = colon;
      return false;
    }
    const auto a = shift_parts(first, rows_, columns_);
    const auto b = shift_parts(*second, rows_, columns_);
    out_ += a && b ? *a + ":" + *b : "#REF!";
    return true;
  }

  std::string_view formula_;
  long rows_;
  long columns_;
  std::size_t i_ = 0;
  std::string out_;
};

}  // namespace

std::string shift_formula(std::string_view formula, long rows, long columns) {
  return FormulaShifter(formula, rows, columns).run();
}

}  // namespace vantrel
