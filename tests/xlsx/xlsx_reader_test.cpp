#include "xlsx/xlsx_reader.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/xlsx_test_files.h"
#include "xlsx/new_count.h"

namespace fs = std::filesystem;
using vantrel::XlsxKind;
using vantrel::XlsxSheet;
using vantrel::XlsxValue;
using vantrel::test::simple_package;
using vantrel::test::TempDir;
using vantrel::test::write_zip;
using vantrel::test::ZipEntries;

namespace {

// What `work` asks of operator new, in bytes, all told.
template <typename Work>
std::size_t bytes_allocated_while(const Work& work) {
  const std::size_t before = vantrel::test::bytes_requested_from_new();
  work();
  return vantrel::test::bytes_requested_from_new() - before;
}

XlsxSheet read(const ZipEntries& entries, std::size_t columns = 2) {
  TempDir dir;
  write_zip(dir / "book.xlsx", entries);
  return vantrel::read_active_sheet(dir / "book.xlsx", columns);
}

// One line per row: "number: cell | cell", each cell as kind letter and text.
std::string describe(const XlsxSheet& sheet) {
  std::string out;
  for (const auto& row : sheet.rows) {
    out += std::to_string(row.number) + ":";
    for (const XlsxValue& cell : row.cells) {
      switch (cell.kind) {
        case XlsxKind::empty:
          out += " -";
          break;
        case XlsxKind::text:
          out += " t[" + cell.text + "]";
          break;
        case XlsxKind::number:
          out += " n[" + std::to_string(cell.number) + "]";
          break;
        case XlsxKind::boolean:
          out += cell.boolean ? " TRUE" : " FALSE";
          break;
        case XlsxKind::error:
          out += " e[" + cell.text + "]";
          break;
        case XlsxKind::date:
          out += " d[" + cell.text + "]";
          break;
      }
    }
    out += "\n";
  }
  return out;
}

const std::string XML = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// `text` (UTF-8) as UTF-16 bytes with a byte-order mark.
std::string utf16(std::string_view text, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  const auto put = [&](std::uint32_t unit) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    out += big_endian ? std::string{high, low} : std::string{low, high};
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    i += length;
    if (code >= 0x10000) {
      put(0xD800 + ((code - 0x10000) >> 10));
      put(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      put(code);
    }
  }
  return out;
}

ZipEntries with_part(ZipEntries entries, const std::string& name, const std::string& content) {
  for (auto& entry : entries) {
    if (entry.first == name) entry.second = content;
  }
  return entries;
}

const std::string SHEET = "xl/worksheets/sheet1.xml";

std::string sheet_part(const std::string& sheet_data) {
  return "<worksheet xmlns=\"" + std::string(vantrel::test::MAIN_NS) + "\"><sheetData>" +
         sheet_data + "</sheetData></worksheet>";
}

// A sheet whose cell A1 holds `text` as an inline string, written into the XML as it stands.
ZipEntries inline_text(const std::string& text) {
  return simple_package("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + text +
                        "</t></is></c></row>");
}
const std::string PKG_RELS = "http://schemas.openxmlformats.org/package/2006/relationships";

}  // namespace

TEST(XlsxReader, RowsAndCellsWithoutPositionFollowTheirNeighbours) {
  const XlsxSheet sheet = read(simple_package(
      "<row><c t=\"inlineStr\"><is><t>a1</t></is></c><c><v>2</v></c><c><v>3</v></c></row>"
      "<row r=\"5\"><c r=\"B5\"><v>5</v></c><c><v>6</v></c></row>"
      "<row><c><v>7</v></c></row>"
      "<row r=\"9\"/>"
      "<row><c r=\"C10\"><v>8</v></c><c><v>9</v></c></row>"));
  EXPECT_EQ(describe(sheet),
            "1: t[a1] n[2.000000]\n"
            "5: - n[5.000000]\n"
            "6: n[7.000000]\n");
}

TEST(XlsxReader, ValuesAsStored) {
  const XlsxSheet sheet = read(simple_package(
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>\n  1\n</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><r><t>in</t></r><r><rPr><b/></rPr><t "
      "xml:space=\"preserve\"> line </t></r>"
      "<rPh sb=\"0\" eb=\"1\"><t>x</t></rPh></is></c><c r=\"B2\" t=\"str\"><v>cached</v></c></row>"
      "<row r=\"3\"><c r=\"A3\" t=\"b\"><v>1</v></c><c r=\"B3\" t=\"b\"><v>0</v></c></row>"
      "<row r=\"4\"><c r=\"A4\" t=\"e\"><v>#N/A</v></c><c r=\"B4\" "
      "t=\"d\"><v>2024-02-29T00:00:00</v></c></row>"
      "<row r=\"5\"><c r=\"A5\"><v>1.0</v></c><c r=\"B5\"><v>4.9999999999999998E-104</v></c></row>"
      "<row r=\"6\"><c r=\"A6\" s=\"3\"/><c r=\"B6\"><v></v></c></row>",
      "<si><t>a_x000D_b_x005F_x000D_</t></si><si><r><t>rich</t></r><r><t>text</t></"
      "r><rPh><t>ignored</t></rPh></si>"));
  EXPECT_EQ(describe(sheet),
            "1: t[a\rb_x000D_] t[richtext]\n"
            "2: t[in line ] t[cached]\n"
            "3: TRUE FALSE\n"
            "4: e[#N/A] d[2024-02-29T00:00:00]\n"
            "5: n[1.000000] n[0.000000]\n");
  EXPECT_EQ(sheet.rows[4].cells[1].number, 4.9999999999999998E-104);
}

TEST(XlsxReader, FormulasAsTheSpreadsheetShowsThem) {
  const XlsxSheet sheet = read(
      simple_package("<row r=\"2\"><c r=\"A2\"><f t=\"shared\" ref=\"A2:B4\" "
                     "si=\"0\">$C$1+C2*Sheet2!D$2&amp;\"C2\"</f><v>1</v></c>"
                     "<c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>1</v></c></row>"
                     "<row r=\"3\"><c r=\"A3\"><f t=\"shared\" si=\"0\"/><v>1</v></c><c "
                     "r=\"B3\"><f>SUM(A:A)</f><v>2</v></c></row>"
                     "<row r=\"4\"><c r=\"B4\"><f t=\"shared\" si=\"0\"/><v>1</v></c></row>"
                     "<row r=\"5\"><c r=\"A5\"><f>1+1</f><v>2</v></c><c r=\"B5\"><f t=\"array\" "
                     "ref=\"B5:B6\">ROW(A1:A2)</f><v>1</v></c></row>"
                     "<row r=\"6\"><c r=\"A6\"><f></f><v>9</v></c><c r=\"B6\"><v>2</v></c></row>"
                     "<row r=\"7\"><c r=\"B7\"><v>3</v></c></row>"));
  EXPECT_EQ(describe(sheet),
            "2: t[=$C$1+C2*Sheet2!D$2&\"C2\"] t[=$C$1+D2*Sheet2!E$2&\"C2\"]\n"
            "3: t[=$C$1+C3*Sheet2!D$2&\"C2\"] t[=SUM(A:A)]\n"
            "4: - t[=$C$1+D4*Sheet2!E$2&\"C2\"]\n"
            "5: t[=1+1] t[=ROW(A1:A2)]\n"
            "6: n[9.000000] t[=ROW(A1:A2)]\n"
            "7: - n[3.000000]\n");
}

TEST(XlsxReader, ShiftFormula) {
  struct Case {
    const char* formula;
    long rows;
    long columns;
    const char* expected;
  };
  const Case cases[] = {
      {"A1+$B$2+C$3+$D4", 1, 1, "B2+$B$2+D$3+$D5"},
      {"SUM(A1:B2)*LOG10(A1)", 2, 0, "SUM(A3:B4)*LOG10(A3)"},
      {"'My Sheet'!A1&\"A1\"&Sheet1!B1", 0, 1, "'My Sheet'!B1&\"A1\"&Sheet1!C1"},
      {"SUM(A:B)+SUM(2:3)+SUM($A:A)", 1, 1, "SUM(B:C)+SUM(3:4)+SUM($A:B)"},
      {"A1-1", -1, 0, "#REF!-1"},
      {"XFD1+A1048576", 0, 1, "#REF!+B1048576"},
      {"1E+5+TRUE+ABCD1+_xlfn.STDEV.S(A1)", 1, 0, "1E+5+TRUE+ABCD1+_xlfn.STDEV.S(A2)"},
      {"Table1[[#This Row],[A1]]+'it''s'!A1", 1, 0, "Table1[[#This Row],[A1]]+'it''s'!A2"},
      {"", 5, 5, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vantrel::shift_formula(c.formula, c.rows, c.columns), c.expected) << c.formula;
  }
}

// The strict namespaces, prefixes of the writer's own choosing, a workbook outside "xl/",
// targets absolute and relative, and the second sheet active.
TEST(XlsxReader, StrictPackageInAnUnusualLayout) {
  const std::string main = "http://purl.oclc.org/ooxml/spreadsheetml/main";
  const std::string rel = "http://purl.oclc.org/ooxml/officeDocument/relationships";
  const ZipEntries entries = {
      {"_rels/.rels", XML + "<p:Relationships xmlns:p=\"" + PKG_RELS +
                          "\"><p:Relationship Id=\"a\" Type=\"" + rel +
                          "/officeDocument\" Target=\"/book/wb.xml\"/></p:Relationships>"},
      {"book/wb.xml", XML + "<s:workbook xmlns:s=\"" + main +
                          "\"><s:bookViews><s:workbookView activeTab=\"1\"/>"
                          "</s:bookViews><s:sheets><s:sheet name=\"One\" sheetId=\"1\" xmlns:q=\"" +
                          rel + "\" q:id=\"r1\"/><s:sheet name=\"Two\" sheetId=\"2\" xmlns:q=\"" +
                          rel + "\" q:id=\"r2\"/></s:sheets></s:workbook>"},
      {"book/_rels/wb.xml.rels",
       XML + "<Relationships xmlns=\"" + PKG_RELS +
           "\">"
           "<Relationship Id=\"r1\" Type=\"" +
           rel +
           "/worksheet\" Target=\"/book/sheets/one.xml\"/>"
           "<Relationship Id=\"r2\" Type=\"" +
           rel +
           "/worksheet\" Target=\"./sheets/../sheets/two.xml\"/>"
           "<Relationship Id=\"r3\" Type=\"" +
           rel +
           "/sharedStrings\" Target=\"../strings/sst.xml\"/>"
           "<Relationship Id=\"r4\" Type=\"" +
           rel +
           "/hyperlink\" Target=\"https://x.example\" TargetMode=\"External\"/>"
           "</Relationships>"},
      {"book/sheets/one.xml", XML + "<worksheet xmlns=\"" + main +
                                  "\"><sheetData><row r=\"2\"><c r=\"A2\" t=\"s\">"
                                  "<v>0</v></c></row></sheetData></worksheet>"},
      {"book/sheets/two.xml", XML + "<x:worksheet xmlns:x=\"" + main +
                                  "\"><x:sheetData><x:row r=\"2\"><x:c r=\"A2\" "
                                  "t=\"s\"><x:v>1</x:v></x:c></x:row></x:sheetData></x:worksheet>"},
      {"strings/sst.xml", XML + "<y:sst xmlns:y=\"" + main +
                              "\"><y:si><y:t>one</y:t></y:si><y:si><y:r><y:t>t</y:t>"
                              "</y:r><y:r><y:t>wo</y:t></y:r></y:si></y:sst>"},
  };
  const XlsxSheet sheet = read(entries);
  EXPECT_EQ(sheet.name, "Two");
  EXPECT_EQ(describe(sheet), "2: t[two]\n");
}

// Coordinates at the far edge of the sheet must not make the reader allocate for the space
// in between: a row or column table up to them would take tens of megabytes. What the
// reader asks of operator new while it reads is counted (libzip and pugixml allocate with
// malloc and hold the package's few bytes only).
TEST(XlsxReader, FarCoordinatesCostOnlyWhatTheyHold) {
  const ZipEntries package = simple_package(
      "<row r=\"1048575\"><c r=\"XFD1048575\"><v>1</v></c></row>"
      "<row r=\"1048576\"><c r=\"B1048576\"><v>2</v></c><c r=\"XFD1048576\"><v>3</v></c></row>");
  const std::size_t near_bytes = bytes_allocated_while([&] {
    read(
        simple_package("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                       "<row r=\"2\"><c r=\"B2\"><v>2</v></c><c r=\"C2\"><v>3</v></c></row>"));
  });
  XlsxSheet sheet;
  const std::size_t far_bytes = bytes_allocated_while([&] { sheet = read(package); });
  EXPECT_EQ(describe(sheet), "1048576: - n[2.000000]\n");
  // The same few cells near the origin, for scale; the far ones may cost a little more (longer
  // references), never anything like a table up to them.
  EXPECT_GT(near_bytes, 0u);
  EXPECT_LT(far_bytes, near_bytes + 64 * 1024) << near_bytes;
}

TEST(XlsxReader, RefusesDamagedWorkbooksWithAReason) {
  const auto without = [](ZipEntries entries, const std::string& name) {
    std::erase_if(entries, [&](const auto& entry) { return entry.first == name; });
    return entries;
  };
  const auto replaced = [](ZipEntries entries, const std::string& name,
                           const std::string& content) {
    for (auto& entry : entries) {
      if (entry.first == name) entry.second = content;
    }
    return entries;
  };
  const std::string chart_rels = XML + "<Relationships xmlns=\"" + PKG_RELS +
                                 "\"><Relationship Id=\"rId1\" Type=\"" + vantrel::test::REL_NS +
                                 "/chartsheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>";
  // A sheet of blanks that unpacks to more than the cap, from a few hundred kilobytes.
  std::string bomb = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>";
  bomb.append(vantrel::XLSX_MAX_PART_BYTES, ' ');

  struct Case {
    const char* name;
    ZipEntries entries;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"row past the last", simple_package("<row r=\"1048577\"><c><v>1</v></c></row>"), "행 번호"},
      {"column past the last", simple_package("<row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row>"),
       "셀 주소"},
      {"shared string out of range",
       simple_package("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c></row>", "<si><t>x</t></si>"),
       "공유 문자열"},
      {"shared string index negative",
       simple_package("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>-1</v></c></row>", "<si><t>x</t></si>"),
       "공유 문자열"},
      {"number that is none", simple_package("<row r=\"1\"><c r=\"A1\"><v>abc</v></c></row>"),
       "숫자"},
      {"shared formula without its origin",
       simple_package("<row r=\"2\"><c r=\"A2\"><f t=\"shared\" si=\"4\"/><v>1</v></c></row>"),
       "공유 수식"},
      {"malformed sheet", simple_package("<row r=\"1\"><c r=\"A1\"><v>1</v></row>"),
       "sheet1.xml 항목의 XML이 잘못되었습니다: 시작 태그와 끝 태그가 맞지 않습니다 (위치 "},
      {"missing workbook", without(simple_package(""), "xl/workbook.xml"), "xl/workbook.xml"},
      {"missing sheet", without(simple_package(""), "xl/worksheets/sheet1.xml"), "sheet1.xml"},
      {"missing shared strings",
       without(simple_package("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>",
                              "<si><t>x</t></si>"),
               "xl/sharedStrings.xml"),
       "sharedStrings.xml"},
      {"no sheets",
       replaced(simple_package(""), "xl/workbook.xml",
                XML + "<workbook xmlns=\"" + vantrel::test::MAIN_NS + "\"><sheets/></workbook>"),
       "시트가 없습니다"},
      {"active sheet a chart",
       replaced(simple_package(""), "xl/_rels/workbook.xml.rels", chart_rels), "워크시트가 아니"},
      {"sheet part too large", simple_package(bomb), "너무 큽니다"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read(c.entries);
      ADD_FAILURE() << "read without complaint";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}

// The parser takes any bytes as UTF-8 and keeps what it cannot read as references; the reader
// refuses all of it, naming the part and, where it can tell, the cell, in Korean.
TEST(XlsxReader, RefusesTextThatIsNotWellFormed) {
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    ZipEntries entries;
    std::string place;  // the part, and the cell where it is known
    std::string reason;
  };
  const std::string a1 = SHEET + " 셀 A1";
  const std::string sheet = SHEET + " 항목";
  const std::string no_utf8 = "UTF-8 문자가 아닌 바이트";
  const std::string forbidden = "XML에 쓸 수 없는 문자";
  const std::vector<Case> cases = {
      {"stray continuation byte", inline_text("a\x80"), a1, no_utf8 + "(0x80)가 있습니다"},
      {"overlong form", inline_text("\xC0\xAF"), a1, no_utf8 + "(0xC0)가 있습니다"},
      {"encoded surrogate", inline_text("\xED\xA0\x80"), a1, no_utf8 + "(0xED)가 있습니다"},
      {"sequence cut off", inline_text("\xEA\xB0"), a1, no_utf8 + "(0xEA)가 있습니다"},
      {"code past U+10FFFF", inline_text("\xF4\x90\x80\x80"), a1, no_utf8 + "(0xF4)가 있습니다"},
      {"raw U+FFFF", inline_text("\xEF\xBF\xBF"), a1, forbidden + "(U+FFFF)가 있습니다"},
      // The parser stops at a NUL, so the cell is not known.
      {"raw NUL", inline_text("a" + nul + "b"), sheet, forbidden + "(U+0000)가 있습니다"},
      {"reference to NUL", inline_text("&#0;"), a1,
       "문자 참조 &#0;는 XML에 쓸 수 없는 문자를 가리킵니다"},
      {"reference to a surrogate", inline_text("&#xD800;"), a1,
       "문자 참조 &#xD800;는 XML에 쓸 수 없는 문자를 가리킵니다"},
      {"reference past U+10FFFF", inline_text("&#1114112;"), a1,
       "문자 참조 &#1114112;는 XML에 쓸 수 없는 문자를 가리킵니다"},
      {"reference without digits", inline_text("&#;"), a1, "문자 참조 &#가 완전하지 않습니다"},
      {"hexadecimal reference cut off", inline_text("&#x41"), a1,
       "문자 참조 &#x41가 완전하지 않습니다"},
      {"unknown entity", inline_text("a&nbsp;b"), a1, "알 수 없는 엔터티 참조 &nbsp;가 있습니다"},
      {"bare ampersand", inline_text("AT&T"), a1,
       "'&' 뒤에 완전한 참조가 없습니다 (글자 '&'는 &amp;로 써야 합니다)"},
      {"reference in an attribute",
       simple_package("<row r=\"1\"><c r=\"A1\" t=\"&#1;\"><v>1</v></c></row>"), a1,
       "문자 참조 &#1;는 XML에 쓸 수 없는 문자를 가리킵니다"},
      {"fault in a column that is not read",
       simple_package("<row r=\"3\"><c r=\"A3\"><v>1</v></c><c r=\"Z3\"><v>\x01</v></c></row>"),
       SHEET + " 셀 Z3", forbidden + "(U+0001)가 있습니다"},
      {"fault between cells", simple_package("<row r=\"3\"><c r=\"A3\"><v>1</v></c></row>\x01"),
       sheet, forbidden + "(U+0001)가 있습니다"},
      {"fault in a shared string",
       simple_package("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"
                      "<row r=\"4\"><c r=\"B4\" t=\"s\"><v>1</v></c></row>",
                      "<si><t>fine</t></si><si><r><t>a</t></r><r><t>&#26102x</t></r></si>"),
       "xl/sharedStrings.xml 공유 문자열 1번(셀 B4에 쓰임)",
       "문자 참조 &#26102가 완전하지 않습니다"},
      {"fault in a shared string no cell shows",
       simple_package("", "<si><t>fine</t></si><si><t>\xFF</t></si>"),
       "xl/sharedStrings.xml 공유 문자열 1번", no_utf8 + "(0xFF)가 있습니다"},
      {"fault after the last shared string", simple_package("", "<si><t>x</t></si>\x01"),
       "xl/sharedStrings.xml 항목", forbidden + "(U+0001)가 있습니다"},
      {"fault in the sheet's name",
       with_part(simple_package(""), "xl/workbook.xml",
                 XML + "<workbook xmlns=\"" + vantrel::test::MAIN_NS + "\" xmlns:r=\"" +
                     vantrel::test::REL_NS +
                     "\"><sheets><sheet name=\"S\x01\" sheetId=\"1\" "
                     "r:id=\"rId1\"/></sheets></workbook>"),
       "xl/workbook.xml 항목", forbidden + "(U+0001)가 있습니다"},
      {"document type declaration",
       with_part(simple_package(""), SHEET,
                 XML + "<!DOCTYPE worksheet [<!ENTITY e \"x\">]>" + sheet_part("")),
       sheet, "문서 형식 선언(<!DOCTYPE)은 통합 문서의 XML에 쓸 수 없습니다"},
      {"declared in another encoding",
       with_part(simple_package(""), SHEET,
                 "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>" + sheet_part("")),
       sheet,
       "XML 선언의 인코딩 EUC-KR은(는) 읽지 않습니다: 통합 문서의 XML은 UTF-8이나 UTF-16이어야 "
       "합니다"},
      {"UTF-16 declared as UTF-8",
       with_part(simple_package(""), SHEET, utf16(XML + sheet_part(""), false)), sheet,
       "XML 선언의 인코딩 UTF-8이(가) 이 항목의 실제 인코딩 UTF-16과 다릅니다"},
      {"UTF-16 with a lone surrogate",
       with_part(simple_package(""), SHEET,
                 utf16(sheet_part(""), true) + std::string("\xDC\x00", 2)),
       sheet, "UTF-16 텍스트에 짝이 없는 서로게이트(U+DC00)가 있습니다"},
      {"UTF-32", with_part(simple_package(""), SHEET, std::string("\xFF\xFE\0\0<\0\0\0", 8)), sheet,
       "UTF-32 텍스트는 읽지 않습니다: 통합 문서의 XML은 UTF-8이나 UTF-16이어야 합니다"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read(c.entries);
      ADD_FAILURE() << "read without complaint";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.rfind(c.place + "의 XML이 잘못되었습니다: " + c.reason + " (위치 ", 0), 0u)
          << message;
    }
  }
}

// Every way of writing well-formed text reads as the text it stands for; the workbook's own
// "_xHHHH_" escapes still give any character, control characters included.
TEST(XlsxReader, ReadsWellFormedTextInEveryForm) {
  const std::string text =
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>한국 \xF0\x9D\x84\x9E &#x1D11E;&#54620;"
      "&amp;&lt;&gt;&quot;&apos;&#9;&#13;<![CDATA[&#1; & \x7F]]><!-- & &#1; -->_x0001_</t></is></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><t>a&#x20;b</t></is></c></row>";
  const std::string expected =
      "1: t[한국 \xF0\x9D\x84\x9E \xF0\x9D\x84\x9E한&<>\"'\t\r&#1; & \x7F\x01] t[a b]\n";
  const std::string sheet = sheet_part(text);
  const std::vector<std::pair<const char*, std::string>> forms = {
      {"UTF-8", XML + sheet},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + XML + sheet},
      {"UTF-8 without a declaration", sheet},
      {"UTF-8 declared in small letters", "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + sheet},
      {"UTF-8 declared without its hyphen", "<?xml version='1.0' encoding='UTF8'?>" + sheet},
      {"UTF-16 little-endian", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + sheet, false)},
      {"UTF-16 big-endian", utf16(sheet, true)},
  };
  for (const auto& [name, part] : forms) {
    SCOPED_TRACE(name);
    EXPECT_EQ(describe(read(with_part(simple_package(""), SHEET, part))), expected);
  }
}
