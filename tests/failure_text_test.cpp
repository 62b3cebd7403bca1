/*
 * Forces failures from the filesystem, errno, libzip, libxlsxwriter, OpenCV and the standard
 * library, and checks the text the operator reads. The first test prepares broken files in a
 * temporary folder, then runs a table of closures, each causing one failure and returning its text
 * for korean_failure_problem to judge. Most closures go through worded, which turns whatever is
 * thrown into text, while load_urls reports through a callback and describe_error returns its text
 * directly. The second test pins exact sentences and suffixes.
 */
#include "engine/failure_text.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "engine/matching/target_images.h"
#include "engine/record/run_record.h"
#include "engine/site_list.h"
#include "os/error_text.h"
#include "os/fs_util.h"
#include "os/platform.h"
#include "support/korean_text.h"
#include "support/temp_dir.h"
#include "support/worded.h"
#include "support/xlsx_test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

using test::worded;

// The suffix defaults to codes; foreign_text marks the cases whose details carry a library's own
// wording, such as the what() of a length_error.
struct Case {
  const char* failure;
  std::function<std::string()> text;  // forces the failure and returns what the operator reads
  test::Suffix suffix = test::Suffix::codes;
};

TEST(FailureText, EveryFailureReadsAsAKoreanSentenceWithItsDetailsOnlyAsASuffix) {
  test::TempDir dir("vantrel 실패 문구");
  const fs::path blocker = dir / "blocker";
  // The temporary stream closes at the end of the statement, so the file exists before any case
  // runs. Being a regular file, it makes every use of it as a folder fail.
  std::ofstream(blocker) << "not a folder";
  const fs::path not_xlsx = dir / "sites.xlsx";
  std::ofstream(not_xlsx) << "name,flag\nhttps://example.com,Y\n";
  const fs::path damaged_xlsx = dir / "damaged.xlsx";
  {
    // A sound package whose sheet data is then damaged inside the zip: the directory still
    // reads, the entry does not inflate.
    std::string rows;
    // The 198 rows give the compressed entry enough data for the 40 bytes changed below to fall
    // inside it.
    for (int row = 2; row < 200; ++row) {
      rows += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) +
              "\" t=\"inlineStr\"><is><t>https://example.com/" + std::to_string(row) +
              "</t></is></c></row>";
    }
    test::write_zip(damaged_xlsx, test::simple_package(rows));
    std::vector<unsigned char> bytes = read_file_bytes(damaged_xlsx);
    const std::string name = "xl/worksheets/sheet1.xml";
    // A zip holds an entry's name in the header before its data and again in the directory at the
    // end. The first hit is therefore the one next to the data.
    const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(at, bytes.end());
    // Skips 20 bytes after the name, then changes offsets 20 to 59. XOR with a nonzero value
    // alters each byte, and the unchanged length keeps the directory's offsets right.
    for (auto byte = at + static_cast<std::ptrdiff_t>(name.size()) + 20;
         byte < at + static_cast<std::ptrdiff_t>(name.size()) + 60; ++byte) {
      *byte = static_cast<unsigned char>(*byte ^ 0x5A);
    }
    // Binary mode keeps newline bytes from being translated, and the temporary stream is closed
    // before load_urls opens the file.
    std::ofstream(damaged_xlsx, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  const fs::path held = dir / "결과.xlsx";
  // The inner folder makes this one non-empty, so it can be neither replaced by a rename nor
  // removed by a plain delete.
  fs::create_directories(held / "inside");  // a folder where the workbook should go

  // The closures capture by reference and run only in the loop below, so the folder and the paths
  // must outlive the table.
  const std::vector<Case> cases = {
      {"std::filesystem::filesystem_error: a targets folder that is a file",
       [&] { return worded([&] { load_targets(blocker, [](const std::string&) {}); }); }},
      {"std::filesystem::filesystem_error: a folder that cannot be made",
       [&] { return worded([&] { fs::create_directories(blocker / "captures"); }); }},
      {"std::error_code: the system's own code",
       [] { return describe_error(std::make_error_code(std::errc::no_space_on_device)); }},
      {"std::error_code: the system category",
       [] { return describe_error(std::error_code(ENOENT, std::system_category())); }},
      {"std::error_code: a code no table knows",
       [] { return describe_error(std::error_code(123456, std::generic_category())); }},
      {"errno: a file that is not there",
       [&] { return worded([&] { read_file_bytes(dir / "missing.png"); }); }},
      {"errno: a folder that cannot be written",
       [&] { return worded([&] { ensure_writable_folder(blocker / "captures"); }); }},
      {"std::error_code: a result workbook held by a folder of its name",
       [&] { return worded([&] { write_result_workbook(held, {"https://example.com/"}, {}); }); }},
      {"libxlsxwriter: a result workbook in a folder that is a file",
       [&] {
         return worded(
             [&] { write_result_workbook(blocker / "결과.xlsx", {"https://example.com/"}, {}); });
       }},
      {"libzip: a text file saved as sites.xlsx",
       [&] {
         // load_urls hands the failure to its callback instead of throwing; line keeps the last
         // message. The text up to the first colon is cut off, and without a colon npos + 1 is 0,
         // so the whole line is judged.
         std::string line;
         load_urls(not_xlsx, [&](const std::string& l) { line = l; });
         return line.substr(line.find(':') + 1);
       }},
      {"libzip: a workbook whose sheet is damaged inside the zip",
       [&] {
         std::string line;
         load_urls(damaged_xlsx, [&](const std::string& l) { line = l; });
         return line.substr(line.find(':') + 1);
       }},
      {"OpenCV: an image operation on nothing",
       [] {
         return worded([] {
           cv::Mat out;
           cv::resize(cv::Mat(), out, cv::Size(10, 10));
         });
       }},
      {"std::bad_alloc: memory ran out", [] { return worded([] { throw std::bad_alloc(); }); }},
      {"std::length_error: a size beyond what the library takes",
       [] {
         // One element more than max_size() makes reserve throw before it tries to allocate
         // anything.
         return worded([] {
           std::vector<std::uint64_t> huge;
           huge.reserve(huge.max_size() + 1);
         });
       },
       test::Suffix::foreign_text},
      {"std::system_error: a thread that cannot start",
       // What std::thread throws when the system has no thread left to give.
       [] {
         // Thrown by hand, so the case does not depend on the system's thread limit. The English
         // what() must not reach the operator, as this case allows only codes in the suffix.
         return worded([] {
           throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                   "Resource temporarily unavailable");
         });
       }},
      {"std::out_of_range: a fault inside the program",
       [] {
         return worded([] {
           const std::vector<int> none;
           static_cast<void>(none.at(3));
         });
       },
       test::Suffix::foreign_text},
      {"a thrown value that is no exception", [] { return worded([] { throw 42; }); }},
  };

  // The failure happens here, when c.text() runs. EXPECT_EQ lets the remaining cases run after a
  // mismatch, and the trace names the one at fault.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    // The paths: those of the test's folder, and the name of a part inside a workbook.
    EXPECT_EQ(
        test::korean_failure_problem(c.text(), {dir.path(), "xl/worksheets/sheet1.xml"}, c.suffix),
        "");
  }
}

TEST(FailureText, KeepsOurOwnSentencesAndTheDetailsInTheSuffix) {
  // Already Korean: passed on unchanged.
  EXPECT_EQ(worded([] { throw std::runtime_error("브라우저 연결이 끊어졌습니다"); }),
            "브라우저 연결이 끊어졌습니다");
  // The paths and the code stay, in the suffix.
  const fs::path missing = fs::path("/없는 폴더") / "targets";
  // The iterator's constructor throws a filesystem_error carrying the path, which must come back
  // in the suffix.
  const std::string listing = worded([&] { fs::directory_iterator{missing}; });
  // The middle part comes from describe_error rather than a literal, so the expectation follows
  // that function's wording.
  EXPECT_EQ(listing,
            "파일 작업에 실패했습니다: " +
                describe_error(std::make_error_code(std::errc::no_such_file_or_directory)) + " (" +
                path_to_utf8(missing) + ")");
  // The English text is not passed on as the sentence: a general Korean one stands in front and
  // the original goes in parentheses.
  EXPECT_EQ(worded([] { throw std::logic_error("socket closed"); }),
            "예상하지 못한 오류가 발생했습니다 (socket closed)");
  const std::string image = worded([] {
    cv::Mat out;
    cv::resize(cv::Mat(), out, cv::Size(10, 10));
  });
  // Only the start is compared, up to where the error number begins; the full text is printed on
  // failure.
  EXPECT_EQ(image.rfind("이미지를 처리할 수 없습니다 (OpenCV 오류 코드 ", 0), 0u) << image;
  // An int has no what(), so the sentence stands alone, without a suffix.
  EXPECT_EQ(worded([] { throw 42; }), "알 수 없는 오류");
}

}  // namespace
}  // namespace vantrel
