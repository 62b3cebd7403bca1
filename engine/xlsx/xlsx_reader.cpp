#include "xlsx/xlsx_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <pugixml.hpp>
#include <zip.h>

#include "formats/utf8_text.h"
#include "xlsx/xlsx_formula.h"
#include "xlsx/xlsx_package.h"
#include "xlsx/xml_text.h"

namespace vantrel {

namespace {

using xlsx::attr;
using xlsx::CellRef;
using xlsx::child;
using xlsx::column_letters;
using xlsx::element_text;
using xlsx::fail;
using xlsx::find_by_type;
using xlsx::folder_of;
using xlsx::is;
using xlsx::load_part;
using xlsx::MAX_COLUMN;
using xlsx::MAX_ROW;
using xlsx::open_package;
using xlsx::Package;
using xlsx::parse_part;
using xlsx::parse_reference;
using xlsx::read_part;
using xlsx::read_relationships;
using xlsx::Relationship;
using xlsx::root_element;
using xlsx::XmlPart;

// ---------------------------------------------------------------------------------------------
// Strings

std::optional<std::uint32_t> escape_at(std::string_view text, std::size_t i) {
  if (i + 7 > text.size() || text[i] != '_' || (text[i + 1] != 'x' && text[i + 1] != 'X') ||
      text[i + 6] != '_') {
    return std::nullopt;
  }
  std::uint32_t code = 0;
  const auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 6, code, 16);
  if (ec != std::errc() || end != text.data() + i + 6) return std::nullopt;
  return code;
}

// Strings in a workbook write characters XML cannot carry as "_xHHHH_" (a carriage return is
// "_x000D_"); "_x005F_" escapes the underscore of a literal "_xHHHH_".
std::string decode_escapes(std::string_view text) {
  if (text.find("_x") == std::string_view::npos && text.find("_X") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto code = escape_at(text, i);
    if (!code) {
      out += text[i++];
      continue;
    }
    i += 7;
    std::uint32_t value = *code;
    if (value >= 0xD800 && value <= 0xDBFF) {
      const auto low = escape_at(text, i);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        value = 0x10000 + ((value - 0xD800) << 10) + (*low - 0xDC00);
        i += 7;
      } else {
        value = 0xFFFD;
      }
    } else if (value >= 0xDC00 && value <= 0xDFFF) {
      value = 0xFFFD;
    }
    utf8::append(out, value);
  }
  return out;
}

// The text of a shared string <si> or an inline string <is>: its <t>, or its rich-text runs
// joined. Phonetic guides (<rPh>) are annotations, not part of the text.
std::string rich_text(const pugi::xml_node& node) {
  std::string text;
  for (pugi::xml_node part = node.first_child(); part; part = part.next_sibling()) {
    if (is(part, "t")) {
      text += element_text(part);
    } else if (is(part, "r")) {
      for (pugi::xml_node run = part.first_child(); run; run = run.next_sibling()) {
        if (is(run, "t")) text += element_text(run);
      }
    }
  }
  return decode_escapes(text);
}

// ---------------------------------------------------------------------------------------------
// The workbook

// The relationship id of a <sheet>: an attribute named "id" in the relationships namespace,
// whatever prefix the writer bound to it.
std::string sheet_relationship_id(const pugi::xml_node& sheet) {
  for (pugi::xml_attribute attribute = sheet.first_attribute(); attribute;
       attribute = attribute.next_attribute()) {
    const std::string_view name = attribute.name();
    const auto colon = name.find(':');
    if (colon == std::string_view::npos || name.substr(colon + 1) != "id") continue;
    const std::string declaration = "xmlns:" + std::string(name.substr(0, colon));
    for (pugi::xml_node scope = sheet; scope; scope = scope.parent()) {
      const pugi::xml_attribute uri = scope.attribute(declaration.c_str());
      if (uri) {
        if (std::string_view(uri.value()).ends_with("/relationships")) return attribute.value();
        break;
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The worksheet

std::string_view trim_xml_space(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

std::optional<double> parse_number(std::string_view text) {
  text = trim_xml_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct SharedStrings {
  std::unique_ptr<XmlPart> xml;
  std::vector<pugi::xml_node> items;  // the <si> elements; their text is built when a cell uses it
};

// Calls `visit(cell, at)` for each <c> of the sheet in order, at the position the sheet
// reader gives it, until `visit` returns false or a position cannot be told.
template <typename Visit>
void for_each_cell(const pugi::xml_node& worksheet, Visit visit) {
  std::uint32_t row_number = 0;
  for (pugi::xml_node row = child(worksheet, "sheetData").first_child(); row;
       row = row.next_sibling()) {
    if (!is(row, "row")) continue;
    const auto row_ref =
        attr(row, "r") ? parse_reference(attr(row, "r")) : CellRef{row_number + 1, 0};
    if (!row_ref || row_ref->row == 0) return;
    row_number = row_ref->row;
    std::uint32_t column = 0;
    for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
      if (!is(cell, "c")) continue;
      const auto ref = attr(cell, "r") ? parse_reference(attr(cell, "r")) : CellRef{0, column + 1};
      if (!ref || ref->column == 0) return;
      column = ref->column;
      if (!visit(cell, CellRef{row_number, column})) return;
    }
  }
}

std::string cell_name(const CellRef& at) {
  return "셀 " + column_letters(at.column) + std::to_string(at.row);
}

// Whether the byte `offset` lies within `node`: the node starts at or before it, and the node
// that follows it in the document does not.
bool holds(const pugi::xml_node& node, std::size_t offset) {
  const auto started = [&](const pugi::xml_node& some) {
    const std::ptrdiff_t start = some.offset_debug();
    return start >= 0 && static_cast<std::size_t>(start) <= offset;
  };
  if (!started(node)) return false;
  pugi::xml_node after = node;
  while (after && !after.next_sibling()) after = after.parent();
  return !after || !started(after.next_sibling());
}

// The cell of the sheet whose element holds the byte `offset`, or "".
std::string cell_at(const pugi::xml_node& worksheet, std::size_t offset) {
  std::string found;
  for_each_cell(worksheet, [&](const pugi::xml_node& cell, const CellRef& at) {
    if (!holds(cell, offset)) return true;
    found = cell_name(at);
    return false;
  });
  return found;
}

// The shared string that holds the byte `offset`, with the first cell of the sheet that shows
// it; "" outside every string.
std::string shared_string_at(const pugi::xml_node& strings_root, std::size_t offset,
                             const pugi::xml_node& worksheet) {
  std::size_t index = 0;
  pugi::xml_node item = strings_root.first_child();
  for (; item; item = item.next_sibling()) {
    if (!is(item, "si")) continue;
    if (holds(item, offset)) break;
    ++index;
  }
  if (!item) return {};
  std::string found = "공유 문자열 " + std::to_string(index) + "번";
  for_each_cell(worksheet, [&](const pugi::xml_node& cell, const CellRef& at) {
    const char* type = attr(cell, "t");
    if (!type || std::string_view(type) != "s") return true;
    std::size_t used = 0;
    const std::string text = element_text(child(cell, "v"));
    const std::string_view digits = trim_xml_space(text);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), used);
    if (ec != std::errc() || end != digits.data() + digits.size() || used != index) return true;
    found += "(" + cell_name(at) + "에 쓰임)";
    return false;
  });
  return found;
}

SharedStrings read_shared_strings(zip_t* archive, const std::string& workbook_part,
                                  const std::vector<Relationship>& relationships,
                                  const pugi::xml_node& worksheet) {
  SharedStrings strings;
  const Relationship* relationship = find_by_type(relationships, "/sharedStrings");
  std::string name =
      relationship ? relationship->target : folder_of(workbook_part) + "sharedStrings.xml";
  auto bytes = read_part(archive, name);
  if (!bytes) {
    if (relationship) fail("통합 문서에 " + name + " 항목이 없습니다");
    return strings;
  }
  strings.xml =
      parse_part(std::move(*bytes), name, [&](const pugi::xml_document& doc, std::size_t offset) {
        return shared_string_at(doc.document_element(), offset, worksheet);
      });
  for (pugi::xml_node node = root_element(*strings.xml).first_child(); node;
       node = node.next_sibling()) {
    if (is(node, "si")) strings.items.push_back(node);
  }
  return strings;
}

struct SharedFormula {
  CellRef origin;
  std::string text;
};

class SheetReader {
 public:
  SheetReader(const SharedStrings& strings, std::size_t max_columns)
      : strings_(strings), max_columns_(max_columns), array_ranges_(max_columns) {}

  std::vector<XlsxRow> read(const pugi::xml_node& worksheet, const std::string& part_name) {
    part_name_ = part_name;
    const pugi::xml_node data = child(worksheet, "sheetData");
    std::vector<XlsxRow> rows;
    std::uint32_t row_number = 0;
    for (pugi::xml_node row = data.first_child(); row; row = row.next_sibling()) {
      if (!is(row, "row")) continue;
      if (const char* r = attr(row, "r")) {
        std::uint32_t number = 0;
        const std::string_view text = r;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (ec != std::errc() || end != text.data() + text.size() || number == 0 ||
            number > MAX_ROW) {
          fail(part_name + ": 행 번호가 잘못되었습니다 (r=\"" + std::string(text) + "\")");
        }
        row_number = number;
      } else {
        if (row_number == MAX_ROW) fail(part_name + ": 행이 시트의 마지막 행(1048576)을 넘습니다");
        ++row_number;
      }
      XlsxRow out;
      out.number = row_number;
      read_row(row, out);
      while (!out.cells.empty() && out.cells.back().kind == XlsxKind::empty) out.cells.pop_back();
      if (!out.cells.empty()) rows.push_back(std::move(out));
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const XlsxRow& a, const XlsxRow& b) { return a.number < b.number; });
    return rows;
  }

 private:
  void read_row(const pugi::xml_node& row, XlsxRow& out) {
    std::uint32_t column = 0;
    for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
      if (!is(cell, "c")) continue;
      if (const char* r = attr(cell, "r")) {
        const auto ref = parse_reference(r);
        if (!ref || ref->column == 0)
          fail(part_name_ + ": 셀 주소가 잘못되었습니다 (r=\"" + std::string(r) + "\")");
        column = ref->column;
      } else {
        if (column == MAX_COLUMN) fail(part_name_ + ": 셀이 시트의 마지막 열(XFD)을 넘습니다");
        ++column;
      }
      if (column > max_columns_) continue;
      XlsxValue value = cell_value(cell, CellRef{out.number, column});
      if (value.kind == XlsxKind::empty) continue;
      text_bytes_ += value.text.size();
      if (text_bytes_ > XLSX_MAX_TEXT_BYTES) {
        fail(part_name_ + ": 셀 텍스트가 너무 많습니다 (" +
             std::to_string(XLSX_MAX_TEXT_BYTES / (1024 * 1024)) + " MiB 초과)");
      }
      if (out.cells.size() < column) out.cells.resize(column);
      out.cells[column - 1] = std::move(value);
    }
  }

  static XlsxValue text_value(std::string text) {
    XlsxValue value;
    value.kind = XlsxKind::text;
    value.text = std::move(text);
    return value;
  }

  std::string where(const CellRef& at) const {
    return part_name_ + " " + column_letters(at.column) + std::to_string(at.row);
  }

  XlsxValue cell_value(const pugi::xml_node& cell, const CellRef& at) {
    if (const pugi::xml_node formula = child(cell, "f")) {
      if (auto text = formula_text(formula, at)) return text_value("=" + *text);
    } else if (auto text = array_formula_over(at)) {
      return text_value("=" + *text);
    }
    return stored_value(cell, at);
  }

  std::optional<std::string> formula_text(const pugi::xml_node& formula, const CellRef& at) {
    const std::string type = attr(formula, "t") ? attr(formula, "t") : "normal";
    std::string text = element_text(formula);
    if (type == "shared") {
      const char* index = attr(formula, "si");
      if (!index) fail(where(at) + ": 공유 수식에 번호(si)가 없습니다");
      if (!text.empty()) {
        shared_[index] = SharedFormula{at, text};
        return text;
      }
      const auto origin = shared_.find(index);
      if (origin == shared_.end())
        fail(where(at) + ": 공유 수식 " + std::string(index) + "의 원본 셀이 없습니다");
      return shift_formula(
          origin->second.text,
          static_cast<long>(at.row) - static_cast<long>(origin->second.origin.row),
          static_cast<long>(at.column) - static_cast<long>(origin->second.origin.column));
    }
    if (text.empty()) return std::nullopt;
    if (type == "array") {
      if (const char* ref = attr(formula, "ref")) remember_array(ref, text);
    }
    return text;
  }

  // An array formula is written once, in the top-left cell of its range; the other cells of
  // the range hold only their results but show the same formula.
  void remember_array(std::string_view ref, const std::string& text) {
    const auto colon = ref.find(':');
    const auto first = parse_reference(ref.substr(0, colon));
    const auto last =
        colon == std::string_view::npos ? first : parse_reference(ref.substr(colon + 1));
    if (!first || !last || first->row == 0 || last->row == 0 || first->column == 0 ||
        last->column == 0)
      return;
    const std::uint32_t top = std::min(first->row, last->row),
                        bottom = std::max(first->row, last->row);
    const std::uint32_t left = std::min(first->column, last->column);
    const std::uint32_t right = std::min<std::uint32_t>(std::max(first->column, last->column),
                                                        static_cast<std::uint32_t>(max_columns_));
    const auto shared_text = std::make_shared<const std::string>(text);
    for (std::uint32_t column = left; column <= right; ++column) {
      array_ranges_[column - 1][top] = ArrayRange{bottom, shared_text};
    }
  }

  std::optional<std::string> array_formula_over(const CellRef& at) const {
    const auto& ranges = array_ranges_[at.column - 1];
    if (ranges.empty()) return std::nullopt;
    auto after = ranges.upper_bound(at.row);
    if (after == ranges.begin()) return std::nullopt;
    const auto& range = std::prev(after)->second;
    if (at.row > range.bottom) return std::nullopt;
    return *range.text;
  }

  XlsxValue stored_value(const pugi::xml_node& cell, const CellRef& at) const {
    const std::string type = attr(cell, "t") ? attr(cell, "t") : "n";
    const pugi::xml_node v = child(cell, "v");
    const std::string raw = v ? element_text(v) : std::string();
    XlsxValue value;
    if (type == "inlineStr" || (!v && child(cell, "is"))) {
      const pugi::xml_node inline_string = child(cell, "is");
      return text_value(inline_string ? rich_text(inline_string) : decode_escapes(raw));
    }
    if (!v) return value;
    if (type == "s") {
      const std::string_view digits = trim_xml_space(raw);
      std::size_t index = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      if (ec != std::errc() || end != digits.data() + digits.size() ||
          index >= strings_.items.size()) {
        fail(where(at) + ": 공유 문자열 번호가 잘못되었습니다 (" + raw + ", 공유 문자열 " +
             std::to_string(strings_.items.size()) + "개)");
      }
      return text_value(rich_text(strings_.items[index]));
    }
    if (type == "b") {
      value.kind = XlsxKind::boolean;
      if (raw == "1" || raw == "true") {
        value.boolean = true;
      } else if (raw != "0" && raw != "false") {
        fail(where(at) + ": 논리값이 잘못되었습니다 (" + raw + ")");
      }
      return value;
    }
    if (type == "e" || type == "d") {
      value.kind = type == "e" ? XlsxKind::error : XlsxKind::date;
      value.text = raw;
      return value;
    }
    if (type == "n") {
      if (raw.find_first_not_of(" \t\r\n") == std::string::npos) return value;
      const auto number = parse_number(raw);
      if (!number) fail(where(at) + ": 숫자 값이 잘못되었습니다 (" + raw + ")");
      value.kind = XlsxKind::number;
      value.number = *number;
      return value;
    }
    // "str" (a formula's text result without its formula) and unknown types: the text itself.
    return text_value(decode_escapes(raw));
  }

  struct ArrayRange {
    std::uint32_t bottom = 0;
    std::shared_ptr<const std::string> text;
  };

  const SharedStrings& strings_;
  std::size_t max_columns_;
  std::string part_name_;
  std::size_t text_bytes_ = 0;
  std::unordered_map<std::string, SharedFormula> shared_;
  std::vector<std::map<std::uint32_t, ArrayRange>> array_ranges_;  // per column, by top row
};

// The sheet at `index` in workbook order, or the active one when no index is given.
XlsxSheet read_sheet_at(const std::filesystem::path& path, std::optional<std::size_t> index,
                        std::size_t max_columns) {
  max_columns = std::clamp<std::size_t>(max_columns, 1, MAX_COLUMN);
  const Package package = open_package(path);
  zip_t* archive = package.archive.get();

  // The workbook is wherever the package's relationships say (usually "xl/workbook.xml").
  const auto package_relationships = read_relationships(archive, "");
  const Relationship* office_document = find_by_type(package_relationships, "/officeDocument");
  const std::string workbook_part = office_document ? office_document->target : "xl/workbook.xml";
  const auto workbook = load_part(archive, workbook_part);
  const pugi::xml_node workbook_root = root_element(*workbook);
  if (!is(workbook_root, "workbook")) fail(workbook_part + " 항목이 통합 문서가 아닙니다");

  struct SheetEntry {
    std::string name;
    std::string relationship_id;
  };
  std::vector<SheetEntry> sheets;
  for (pugi::xml_node node = child(workbook_root, "sheets").first_child(); node;
       node = node.next_sibling()) {
    if (is(node, "sheet"))
      sheets.push_back({attr(node, "name") ? attr(node, "name") : "", sheet_relationship_id(node)});
  }
  if (sheets.empty()) fail("통합 문서에 시트가 없습니다");

  std::size_t active = 0;
  if (index) {
    if (*index >= sheets.size()) {
      fail("통합 문서에 " + std::to_string(*index + 1) + "번째 시트가 없습니다");
    }
    active = *index;
  } else if (const pugi::xml_node view = child(child(workbook_root, "bookViews"), "workbookView")) {
    const unsigned tab = view.attribute("activeTab").as_uint(0);
    // A tab number past the last sheet names no sheet; the first one is shown instead.
    if (tab < sheets.size()) active = tab;
  }
  const SheetEntry& sheet = sheets[active];

  const auto relationships = read_relationships(archive, workbook_part);
  const auto target =
      std::find_if(relationships.begin(), relationships.end(),
                   [&](const Relationship& r) { return r.id == sheet.relationship_id; });
  if (sheet.relationship_id.empty() || target == relationships.end()) {
    fail((index ? "시트 '" : "활성 시트 '") + sheet.name +
         "'의 위치를 통합 문서의 관계 정보에서 찾을 수 없습니다");
  }
  if (!target->type.ends_with("/worksheet")) {
    fail((index ? "시트 '" : "활성 시트 '") + sheet.name +
         "'는 워크시트가 아니라서 읽을 수 없습니다 (차트 시트 등)");
  }

  const auto sheet_xml =
      load_part(archive, target->target, [](const pugi::xml_document& doc, std::size_t offset) {
        return cell_at(doc.document_element(), offset);
      });
  const pugi::xml_node worksheet = root_element(*sheet_xml);
  if (!is(worksheet, "worksheet")) fail(target->target + " 항목이 워크시트가 아닙니다");
  // Read after the sheet, so that a fault in a string can be told by the cell that shows it.
  const SharedStrings strings =
      read_shared_strings(archive, workbook_part, relationships, worksheet);

  XlsxSheet result;
  result.name = sheet.name;
  SheetReader reader(strings, max_columns);
  result.rows = reader.read(worksheet, target->target);
  return result;
}

}  // namespace

XlsxSheet read_active_sheet(const std::filesystem::path& path, std::size_t max_columns) {
  return read_sheet_at(path, std::nullopt, max_columns);
}

XlsxSheet read_sheet(const std::filesystem::path& path, std::size_t index,
                     std::size_t max_columns) {
  return read_sheet_at(path, index, max_columns);
}

}  // namespace vantrel
