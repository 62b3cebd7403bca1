#include "xlsx/xlsx_package.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "os/error_text.h"
#include "os/fs_util.h"
#include "xlsx/xlsx_reader.h"
#include "xlsx/xml_text.h"

namespace vantrel::xlsx {

void fail(const std::string& reason) { throw std::runtime_error(reason); }

namespace {

struct ZipFileClose {
  void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// libzip's own texts are English; the operator reads a Korean reason with libzip's code.
std::string zip_error_text(zip_error_t* error) {
  const int code = error ? zip_error_code_zip(error) : ZIP_ER_INTERNAL;
  std::string text;
  switch (code) {
    case ZIP_ER_NOZIP:
      text = "zip 형식이 아닙니다";
      break;
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
      text = "zip 목차가 맞지 않거나 파일이 잘렸습니다";
      break;
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      text = "압축된 데이터가 손상되었습니다";
      break;
    case ZIP_ER_COMPNOTSUPP:
      text = "지원하지 않는 압축 방식입니다";
      break;
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      text = "암호가 걸려 있습니다";
      break;
    case ZIP_ER_MULTIDISK:
      text = "여러 조각으로 나뉜 zip은 읽을 수 없습니다";
      break;
    case ZIP_ER_MEMORY:
      text = "메모리가 부족합니다";
      break;
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_OPEN:
      text = "읽을 수 없습니다";
      break;
    default:
      text = "zip을 다룰 수 없습니다";
      break;
  }
  if (error && zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
    text += ": " + describe_errno(zip_error_code_system(error));
  }
  return text + ", libzip 오류 코드 " + std::to_string(code);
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

std::optional<zip_uint64_t> locate(zip_t* archive, const std::string& name) {
  zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  // Part names are case-insensitive in an OPC package.
  if (index < 0) index = zip_name_locate(archive, name.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return std::nullopt;
  return static_cast<zip_uint64_t>(index);
}

std::string_view local_name(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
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

std::string parse_error_text(pugi::xml_parse_status status) {
  switch (status) {
    case pugi::status_unrecognized_tag:
      return "알 수 없는 태그가 있습니다";
    case pugi::status_bad_pi:
      return "처리 명령(<?...?>)이 잘못되었습니다";
    case pugi::status_bad_comment:
      return "주석이 잘못되었습니다";
    case pugi::status_bad_cdata:
      return "CDATA 구역이 잘못되었습니다";
    case pugi::status_bad_doctype:
      return "문서 형식 선언이 잘못되었습니다";
    case pugi::status_bad_pcdata:
      return "텍스트가 잘못되었습니다";
    case pugi::status_bad_start_element:
      return "시작 태그가 잘못되었습니다";
    case pugi::status_bad_attribute:
      return "속성이 잘못되었습니다";
    case pugi::status_bad_end_element:
      return "끝 태그가 잘못되었습니다";
    case pugi::status_end_element_mismatch:
      return "시작 태그와 끝 태그가 맞지 않습니다";
    case pugi::status_no_document_element:
      return "루트 요소가 없습니다";
    default:
      return "XML로 읽을 수 없습니다 (상태 코드 " + std::to_string(static_cast<int>(status)) + ")";
  }
}

}  // namespace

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

std::unique_ptr<XmlPart> parse_part(std::string bytes, const std::string& name,
                                    const FaultLocator& locate) {
  auto part = std::make_unique<XmlPart>();
  part->bytes = std::move(bytes);
  const auto at = [](std::size_t offset) { return " (위치 " + std::to_string(offset) + ")"; };
  if (const auto fault = convert_to_utf8(part->bytes))
    fail(name + " 항목의 XML이 잘못되었습니다: " + fault->reason + at(fault->offset));
  // The parser takes any bytes and any reference text; the checks it leaves out are made here,
  // on the whole part, so that a fault anywhere refuses the workbook.
  const auto fault = find_text_fault(part->bytes);
  // Whitespace-only text is kept: a cell may hold nothing but spaces.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
  const pugi::xml_parse_result result = part->doc.load_buffer_inplace(
      part->bytes.data(), part->bytes.size(), options, pugi::encoding_utf8);
  if (fault) {
    const std::string place = result && locate ? locate(part->doc, fault->offset) : "";
    fail(name + (place.empty() ? " 항목" : " " + place) +
         "의 XML이 잘못되었습니다: " + fault->reason + at(fault->offset));
  }
  if (!result) {
    fail(name + " 항목의 XML이 잘못되었습니다: " + parse_error_text(result.status) +
         at(static_cast<std::size_t>(result.offset)));
  }
  return part;
}

std::unique_ptr<XmlPart> load_part(zip_t* archive, const std::string& name,
                                   const FaultLocator& locate) {
  auto bytes = read_part(archive, name);
  if (!bytes) fail("통합 문서에 " + name + " 항목이 없습니다");
  return parse_part(std::move(*bytes), name, locate);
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

const char* attr(const pugi::xml_node& node, const char* name) {
  return node.attribute(name).as_string(nullptr);
}

std::string element_text(const pugi::xml_node& node) {
  std::string text;
  for (pugi::xml_node part = node.first_child(); part; part = part.next_sibling()) {
    if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) text += part.value();
  }
  return text;
}

std::string folder_of(const std::string& part) {
  const auto slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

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
    if (relationship.type.ends_with(type_tail)) return &relationship;
  }
  return nullptr;
}

}  // namespace vantrel::xlsx
