#pragma once

// Inside the XLSX reader: the zip package, its XML parts and their relationships. Parts are
// matched on local names, so that any namespace prefix (and strict OOXML) works.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>
#include <zip.h>

namespace vantrel::xlsx {

// Every read failure: a Korean reason, thrown as std::runtime_error.
[[noreturn]] void fail(const std::string& reason);

struct ZipDiscard {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

// The zip source reads from `bytes`, so the vector must outlive the archive.
struct Package {
  std::vector<unsigned char> bytes;
  ZipPtr archive;
};

// Opens the workbook file at `path` as a zip package; fails with the reason it is none.
Package open_package(const std::filesystem::path& path);

// The unpacked bytes of a part, or nothing when the package has no such part.
std::optional<std::string> read_part(zip_t* archive, const std::string& name);

struct XmlPart {
  std::string bytes;  // parsed in place: the document points into this buffer
  pugi::xml_document doc;
};

// Names the place in a parsed part where a byte offset lies ("셀 A5"), or gives "" when it
// cannot tell.
using FaultLocator = std::function<std::string(const pugi::xml_document&, std::size_t offset)>;

// Parses the part `name`, whose unpacked bytes are `bytes`. Fails when it is not well-formed:
// not UTF-8 or UTF-16 text, a character XML does not allow, an incomplete or unknown
// reference, or a structure the parser refuses. `locate`, when given, adds to the message
// where a faulty character sits.
std::unique_ptr<XmlPart> parse_part(std::string bytes, const std::string& name,
                                    const FaultLocator& locate = {});

// Reads and parses the part `name`; fails when the package has none.
std::unique_ptr<XmlPart> load_part(zip_t* archive, const std::string& name,
                                   const FaultLocator& locate = {});

bool is(const pugi::xml_node& node, std::string_view local);
pugi::xml_node child(const pugi::xml_node& parent, std::string_view local);
pugi::xml_node root_element(const XmlPart& part);

// An unprefixed attribute by its name (SpreadsheetML attributes carry no namespace).
const char* attr(const pugi::xml_node& node, const char* name);

// All character data directly inside an element.
std::string element_text(const pugi::xml_node& node);

std::string folder_of(const std::string& part);

struct Relationship {
  std::string id;
  std::string type;
  std::string target;  // resolved to a part name
};

// The relationships of `part` ("" for the package itself); none when it has no .rels part.
std::vector<Relationship> read_relationships(zip_t* archive, const std::string& part);

// The first relationship whose type ends in `type_tail`, or null.
const Relationship* find_by_type(const std::vector<Relationship>& relationships,
                                 std::string_view type_tail);

}  // namespace vantrel::xlsx
