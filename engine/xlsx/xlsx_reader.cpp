#include "xlsx/xlsx_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <pugixml.hpp>
#include <zip.h>

#include "os/fs_util.h"

namespace vantrel {

namespace {

constexpr std::uint32_t MAX_ROW = 1048576;
constexpr std::uint32_t MAX_COLUMN = 16384;

[[noreturn]] void fail(const std::string& reason) { throw std::runtime_error(reason); }

// ---------------------------------------------------------------------------------------------
// The zip package

struct ZipDiscard {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// The zip source reads from `bytes`, so the vector must outlive the archive.
struct Package {
  std::vector<unsigned char> bytes;
  ZipPtr archive;
};

std::string zip_error_text(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text ? text : "unknown error";
}

std::vector<unsigned char> read_workbook_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(status))
    fail("파일이 아니라 폴더입니다: " + path_to_utf8(path));
  if (!ec && std::filesystem::is_regular_file(status)) {
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > XLSX_MAX_FILE_BYTES) {
      fail("파일이 너무 큽니다 (" + std::to_string(size / (1024 * 1024)) + " MiB, 최대 " +
           std::to_string(XLSX_MAX_FILE_BYTES / (1024 * 1024)) + " MiB)");
    }
  }
  return read_file_bytes(path);
}

Package open_package(const std::filesystem::path& path) {
  Package package;
  package.bytes = read_workbook_file(path);
  const auto& bytes = package.bytes;
  static constexpr unsigned char ole_magic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (bytes.size() >= sizeof ole_magic &&
      std::equal(std::begin(ole_magic), std::end(ole_magic), bytes.begin())) {
    fail("XLSX 통합 문서가 아닙니다: 암호가 걸린 통합 문서이거나 예전 Excel(.xls) 형식입니다");
  }
  if (bytes.empty()) fail("빈 파일입니다 (0바이트)");

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    const std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    fail("zip 패키지를 열 수 없습니다 (" + text + ")");
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    zip_source_free(source);
    const int code = zip_error_code_zip(&error);
    const std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    if (code == ZIP_ER_NOZIP)
      fail("XLSX 통합 문서가 아닙니다: zip 패키지가 아니거나 파일이 잘렸습니다 (" + text + ")");
    if (code == ZIP_ER_INCONS) fail("zip 패키지가 손상되었습니다 (" + text + ")");
    fail("zip 패키지를 열 수 없습니다 (" + text + ")");
  }
  zip_error_fini(&error);
  package.archive.reset(archive);
  return package;
}

std::optional<zip_uint64_t> locate(zip_t* archive, const std::string& name) {
  zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  // Part names are case-insensitive in an OPC package.
  if (index < 0) index = zip_name_locate(archive, name.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return std::nullopt;
  return static_cast<zip_uint64_t>(index);
}

// The unpacked bytes of a part, or nothing when the package has no such part.
std::optional<std::string> read_part(zip_t* archive, const std::string& name) {
  const auto index = locate(archive, name);
  if (!index) return std::nullopt;
  ZipFilePtr file(zip_fopen_index(archive, *index, 0));
  if (!file) fail(name + " 항목을 열 수 없습니다 (" + zip_error_text(zip_get_error(archive)) + ")");
  std::string data;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, *index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
    data.reserve(static_cast<std::size_t>(std::min<zip_uint64_t>(stat.size, XLSX_MAX_PART_BYTES)));
  }
  char buffer[64 * 1024];
  // The size in the zip directory may lie; the cap is checked against what is really unpacked.
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      fail(name + " 항목이 손상되었습니다 (" + zip_error_text(zip_file_get_error(file.get())) +
           ")");
    }
    if (got == 0) break;
    if (data.size() + static_cast<std::size_t>(got) > XLSX_MAX_PART_BYTES) {
      fail(name + " 항목이 너무 큽니다 (압축을 풀면 " +
           std::to_string(XLSX_MAX_PART_BYTES / (1024 * 1024)) + " MiB 초과)");
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

// ---------------------------------------------------------------------------------------------
// XML parts, matched on local names so that any namespace prefix (and strict OOXML) works

struct XmlPart {
  std::string bytes;  // parsed in place: the document points into this buffer
  pugi::xml_document doc;
};

std::unique_ptr<XmlPart> parse_part(std::string bytes, const std::string& name) {
  auto part = std::make_unique<XmlPart>();
  part->bytes = std::move(bytes);
  // Whitespace-only text is kept: a cell may hold nothing but spaces.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
  const pugi::xml_parse_result result = part->doc.load_buffer_inplace(
      part->bytes.data(), part->bytes.size(), options, pugi::encoding_auto);
  if (!result) {
    fail(name + " 항목의 XML이 잘못되었습니다 (" + result.description() + ", 위치 " +
         std::to_string(result.offset) + ")");
  }
  return part;
}

std::unique_ptr<XmlPart> load_part(zip_t* archive, const std::string& name) {
  auto bytes = read_part(archive, name);
  if (!bytes) fail("통합 문서에 " + name + " 항목이 없습니다");
  return parse_part(std::move(*bytes), name);
}

std::string_view local_name(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

bool is(const pugi::xml_node& node, std::string_view local) {
  return node.type() == pugi::node_element && local_name(node.name()) == local;
}

pugi::xml_node child(const pugi::xml_node& parent, std::string_view local) {
  for (pugi::xml_node node = parent.first_child(); node; node = node.next_sibling()) {
    if (is(node, local)) return node;
  }
  return {};
}

pugi::xml_node root_element(const XmlPart& part) { return part.doc.document_element(); }

// An unprefixed attribute by its name (SpreadsheetML attributes carry no namespace).
const char* attr(const pugi::xml_node& node, const char* name) {
  return node.attribute(name).as_string(nullptr);
}

// All character data directly inside an element.
std::string element_text(const pugi::xml_node& node) {
  std::string text;
  for (pugi::xml_node part = node.first_child(); part; part = part.next_sibling()) {
    if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) text += part.value();
  }
  return text;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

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
    append_utf8(out, value);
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
// Relationships

struct Relationship {
  std::string id;
  std::string type;
  std::string target;  // resolved to a part name
};

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string folder_of(const std::string& part) {
  const auto slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// A relationship target, relative to the folder of the part that names it or absolute from
// the package root, as a zip entry name.
std::string resolve_target(const std::string& source_part, std::string target) {
  std::replace(target.begin(), target.end(), '\\', '/');
  const std::string joined =
      !target.empty() && target[0] == '/' ? target : folder_of(source_part) + target;
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string segment = joined.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string name;
  for (const auto& segment : segments) name += (name.empty() ? "" : "/") + segment;
  return name;
}

std::string rels_part_of(const std::string& part) {
  const auto folder = folder_of(part);
  return folder + "_rels/" + part.substr(folder.size()) + ".rels";
}

// The relationships of `part` ("" for the package itself); none when it has no .rels part.
std::vector<Relationship> read_relationships(zip_t* archive, const std::string& part) {
  const std::string rels_name = part.empty() ? "_rels/.rels" : rels_part_of(part);
  auto bytes = read_part(archive, rels_name);
  if (!bytes) return {};
  const auto xml = parse_part(std::move(*bytes), rels_name);
  std::vector<Relationship> relationships;
  for (pugi::xml_node node = root_element(*xml).first_child(); node; node = node.next_sibling()) {
    if (!is(node, "Relationship")) continue;
    const std::string mode = attr(node, "TargetMode") ? attr(node, "TargetMode") : "";
    if (mode == "External") continue;
    const char* id = attr(node, "Id");
    const char* type = attr(node, "Type");
    const char* target = attr(node, "Target");
    if (!id || !type || !target) continue;
    relationships.push_back({id, type, resolve_target(part, target)});
  }
  return relationships;
}

const Relationship* find_by_type(const std::vector<Relationship>& relationships,
                                 std::string_view type_tail) {
  for (const auto& relationship : relationships) {
    if (ends_with(relationship.type, type_tail)) return &relationship;
  }
  return nullptr;
}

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
        if (ends_with(uri.value(), "/relationships")) return attribute.value();
        break;
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Cell references

struct CellRef {
  std::uint32_t row = 0;     // 0 when the reference names no row
  std::uint32_t column = 0;  // 0 when the reference names no column
};

// "B7", "XFD1048576", or the column letters alone; nothing when malformed or off the sheet.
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

bool is_cell_reference(const std::optional<RefParts>& parts) {
  return parts && !parts->letters.empty() && !parts->digits.empty();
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

SharedStrings read_shared_strings(zip_t* archive, const std::string& workbook_part,
                                  const std::vector<Relationship>& relationships) {
  SharedStrings strings;
  const Relationship* relationship = find_by_type(relationships, "/sharedStrings");
  std::string name =
      relationship ? relationship->target : folder_of(workbook_part) + "sharedStrings.xml";
  auto bytes = read_part(archive, name);
  if (!bytes) {
    if (relationship) fail("통합 문서에 " + name + " 항목이 없습니다");
    return strings;
  }
  strings.xml = parse_part(std::move(*bytes), name);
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

struct Range {
  CellRef first;
  CellRef last;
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

}  // namespace

std::string shift_formula(std::string_view formula, long rows, long columns) {
  std::string out;
  out.reserve(formula.size() + 8);
  std::size_t i = 0;
  const auto copy_quoted = [&](char quote) {
    out += formula[i++];
    while (i < formula.size()) {
      const char c = formula[i++];
      out += c;
      if (c == quote) {
        if (i < formula.size() && formula[i] == quote) {
          out += formula[i++];
        } else {
          break;
        }
      }
    }
  };
  const auto read_token = [&]() {
    const std::size_t start = i;
    while (i < formula.size() && is_name_char(formula[i])) ++i;
    return formula.substr(start, i - start);
  };
  while (i < formula.size()) {
    const char c = formula[i];
    if (c == '"' || c == '\'') {
      copy_quoted(c);
      continue;
    }
    if (c == '[') {
      // Structured and external references: copied as written.
      int depth = 0;
      do {
        if (formula[i] == '[') ++depth;
        if (formula[i] == ']') --depth;
        out += formula[i++];
      } while (i < formula.size() && depth > 0);
      continue;
    }
    if (!is_name_char(c)) {
      out += formula[i++];
      continue;
    }
    const std::string_view token = read_token();
    const char next = i < formula.size() ? formula[i] : '\0';
    if (next == '(' || next == '!') {
      out += token;  // a function or a sheet name
      continue;
    }
    const auto parts = split_reference(token);
    if (is_cell_reference(parts)) {
      const auto moved = shift_parts(*parts, rows, columns);
      out += moved ? *moved : "#REF!";
      continue;
    }
    // Whole columns ("A:C") and whole rows ("2:5") come in pairs around a colon.
    const bool column_only = parts && !parts->letters.empty() && parts->digits.empty();
    const bool row_only = parts && parts->letters.empty() && !parts->digits.empty();
    if ((column_only || row_only) && next == ':') {
      const std::size_t colon = i++;
      const std::string_view second = read_token();
      const auto second_parts = split_reference(second);
      const bool pair =
          second_parts &&
          (column_only ? (!second_parts->letters.empty() && second_parts->digits.empty())
                       : (second_parts->letters.empty() && !second_parts->digits.empty()));
      if (pair) {
        const auto a = shift_parts(*parts, rows, columns);
        const auto b = shift_parts(*second_parts, rows, columns);
        out += a && b ? *a + ":" + *b : "#REF!";
      } else {
        out += token;
        i = colon;
      }
      continue;
    }
    out += token;
  }
  return out;
}

namespace {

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
  if (!ends_with(target->type, "/worksheet")) {
    fail((index ? "시트 '" : "활성 시트 '") + sheet.name +
         "'는 워크시트가 아니라서 읽을 수 없습니다 (차트 시트 등)");
  }

  const SharedStrings strings = read_shared_strings(archive, workbook_part, relationships);
  const auto sheet_xml = load_part(archive, target->target);
  const pugi::xml_node worksheet = root_element(*sheet_xml);
  if (!is(worksheet, "worksheet")) fail(target->target + " 항목이 워크시트가 아닙니다");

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
