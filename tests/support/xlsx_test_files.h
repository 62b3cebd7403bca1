#pragma once

// Workbooks written by the tests themselves: raw zip packages for the odd layouts that no
// spreadsheet library writes on request.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "os/fs_util.h"

namespace vantrel::test {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;  // name, content

// Writes `entries` as a zip file at `path`, deflated.
inline void write_zip(const std::filesystem::path& path, const ZipEntries& entries) {
  int error = 0;
  zip_t* archive = zip_open(path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << "zip_open " << error;
  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    ASSERT_NE(source, nullptr);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << name;
    // Large filler compresses just as well at the fastest level.
    if (content.size() > 1024 * 1024)
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

inline const char* const MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline const char* const REL_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A one-sheet package in the usual layout around the given <sheetData> content, with a
// shared-string part when `shared_strings` (the <si> elements) is not empty.
inline ZipEntries simple_package(const std::string& sheet_data,
                                 const std::string& shared_strings = "") {
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  ZipEntries entries = {
      {"_rels/.rels",
       xml +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"" +
           REL_NS +
           "/officeDocument\" Target=\"xl/workbook.xml\"/>"
           "</Relationships>"},
      {"xl/workbook.xml",
       xml + "<workbook xmlns=\"" + MAIN_NS + "\" xmlns:r=\"" + REL_NS +
           "\"><sheets>"
           "<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       xml +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"" +
           REL_NS + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>" +
           (shared_strings.empty() ? ""
                                   : "<Relationship Id=\"rId2\" Type=\"" + std::string(REL_NS) +
                                         "/sharedStrings\" Target=\"sharedStrings.xml\"/>") +
           "</Relationships>"},
      {"xl/worksheets/sheet1.xml", xml + "<worksheet xmlns=\"" + MAIN_NS + "\"><sheetData>" +
                                       sheet_data + "</sheetData></worksheet>"},
  };
  if (!shared_strings.empty()) {
    entries.push_back({"xl/sharedStrings.xml",
                       xml + "<sst xmlns=\"" + MAIN_NS + "\">" + shared_strings + "</sst>"});
  }
  return entries;
}

}  // namespace vantrel::test
