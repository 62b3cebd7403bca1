// Text notes inserted into encoded PNG files, read back with PIL as an independent reader.

#include "engine/record/png_text.h"

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "os/fs_util.h"
#include "os/local_time.h"
#include "support/pil_png.h"
#include "support/temp_dir.h"

namespace vantrel::test {
namespace {

// Checks that text notes put into an encoded PNG can be read by PIL, leave the rest of the file as
// it was, and carry dates in the RFC 1123 form. The pictures are made in memory by the helpers
// below, and only the PIL comparison goes through files, since that reader works on paths. The
// refusal cases cut up or replace the same kind of encoded picture and compare the whole exception
// message. The date cases use fixed times, except for a last check against the machine's own zone.
std::vector<unsigned char> encoded(const cv::Mat& image) {
  std::vector<unsigned char> png;
  EXPECT_TRUE(cv::imencode(".png", image, png));
  return png;
}

// The fixed seed gives the same picture on every run, so a failure can be repeated. The upper
// bound 256 is exclusive, which covers 0 to 255, and with four channels the alpha values are
// random too.
cv::Mat noise(int width, int height, int type) {
  cv::Mat image(height, width, type);
  cv::RNG rng(5);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// A fatal assertion needs a void function and leaves only this helper: after a failed write the
// calling test still goes on.
void write(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
  ASSERT_NO_THROW(write_file_atomically(path, bytes.data(), bytes.size()));
}

// Opaque and transparent pictures: the notes go in front of the image data, PIL finds them with
// valid CRCs and decodes the very pixels of the plain file, and taking the inserted bytes out
// again gives the plain file byte for byte.
TEST(PngText, NotesGoBeforeImageDataAndLeaveThePixelsAlone) {
  TempDir dir;
  const std::vector<PngText> notes = {
      {"Source", "https://www.example.com/news?id=7"},
      {"Creation Time", "Sat, 14 Mar 2026 00:05:12 GMT"},
      {"Comment", "타겟: 여름 배너.png, 유사도: 0.9876, 검출 영역: x=300 y=1200 w=160 h=96"},
      {"Software", "Vantrel AI 0.1.0"},
      {"Empty", ""},
  };
  for (const int type : {CV_8UC3, CV_8UC4}) {
    SCOPED_TRACE(type);
    const std::vector<unsigned char> plain = encoded(noise(64, 40, type));
    const std::vector<unsigned char> tagged = add_png_text(plain, notes);
    write(dir / "plain.png", plain);
    write(dir / "tagged.png", tagged);

    const PilPng read = read_png_with_pil(dir / "tagged.png", dir / "plain.png");
    EXPECT_TRUE(read.same_pixels);
    // A map compares keywords and texts without regard to their order in the file. It needs
    // distinct keywords, and the empty note must come back as an empty string rather than go
    // missing.
    std::map<std::string, std::string> expected;
    for (const PngText& note : notes) expected[note.keyword] = note.text;
    EXPECT_EQ(read.text, expected);

    // The signature and IHDR (8 + 25 bytes) come first, then the notes, then the rest unchanged.
    const std::string bytes(tagged.begin(), tagged.end());
    const std::size_t first_note = bytes.find("tEXtSource");
    const std::size_t image_data = bytes.find("IDAT");
    // Offset 33 is where the first note's chunk starts, and its 4-byte length comes before the
    // type name, so "tEXt" is found at 37.
    EXPECT_EQ(first_note, 33u + 4);
    // The Korean text doesn't fit the Latin-1 of tEXt, so this note is expected as an iTXt chunk.
    EXPECT_LT(bytes.find("iTXtComment"), image_data);
    const std::size_t inserted = tagged.size() - plain.size();
    // Cutting one block of the size difference at offset 33 restores the plain file only if the
    // notes lie together right behind IHDR.
    std::vector<unsigned char> without(tagged.begin(), tagged.begin() + 33);
    without.insert(without.end(), tagged.begin() + 33 + static_cast<std::ptrdiff_t>(inserted),
                   tagged.end());
    EXPECT_EQ(without, plain);
  }
}

TEST(PngText, RefusesWhatIsNoPngAndKeywordsPngForbids) {
  const std::vector<unsigned char> plain = encoded(noise(8, 8, CV_8UC3));
  // 33 bytes keep the signature and a whole IHDR, so the chunks are sound and only IDAT is absent.
  // 20 bytes end inside IHDR: 8 of signature, 8 of length and type, then 4 of the 13 data bytes.
  std::vector<unsigned char> no_image_data(plain.begin(), plain.begin() + 33);
  std::vector<unsigned char> cut_short(plain.begin(), plain.begin() + 20);
  // Ten bytes are more than the 8-byte signature, so the content is wrong and not just the length.
  std::vector<unsigned char> not_png = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<unsigned char> png;
    std::string keyword;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no PNG", not_png, "Source", "PNG 파일이 아닙니다"},
      {"no image data", no_image_data, "Source", "PNG 파일에 IDAT 청크가 없습니다"},
      {"cut short", cut_short, "Source", "PNG 청크가 잘려 있습니다"},
      {"empty keyword", plain, "", "PNG에 쓸 수 없는 키워드입니다: "},
      {"double space", plain, "Creation  Time", "PNG에 쓸 수 없는 키워드입니다: Creation  Time"},
      {"trailing space", plain, "Source ", "PNG에 쓸 수 없는 키워드입니다: Source "},
      {"80 characters", plain, std::string(80, 'k'),
       "PNG에 쓸 수 없는 키워드입니다: " + std::string(80, 'k')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      add_png_text(c.png, {{c.keyword, "x"}});
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The message repeats the refused keyword unchanged, double or trailing spaces included. 80
      // characters is one more than PNG allows.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(PngText, CreationTimeInRfc1123FormInGmt) {
  // Covers the epoch, the leap day of a century year, and a time beyond the range of a signed
  // 32-bit counter.
  const std::vector<std::pair<std::time_t, std::string>> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1773446712, "Sat, 14 Mar 2026 00:05:12 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& [when, text] : cases) EXPECT_EQ(rfc1123_time(when), text) << when;
}

TEST(PngText, CreationTimeWithAnOffsetShowsTheLocalClockAndTheOffset) {
  // Offsets are minutes east of GMT. 1773446712 is 00:05:12 GMT on Saturday, so -210 moves it back
  // 3 h 30 min to 20:35:12 on Friday, and the weekday has to follow.
  const std::vector<std::tuple<std::time_t, int, std::string>> cases = {
      {1799066065, 540, "Mon, 04 Jan 2027 21:34:25 +0900"},
      // Across the date line and the year, both ways, and half-hour zones.
      {1798761599, 540, "Fri, 01 Jan 2027 08:59:59 +0900"},
      {1798761600, -300, "Thu, 31 Dec 2026 19:00:00 -0500"},
      {1773446712, 330, "Sat, 14 Mar 2026 05:35:12 +0530"},
      {1773446712, -210, "Fri, 13 Mar 2026 20:35:12 -0330"},
      {1773446712, 0, "Sat, 14 Mar 2026 00:05:12 +0000"},
  };
  for (const auto& [when, offset, text] : cases) {
    EXPECT_EQ(rfc1123_time(when, offset), text) << when << " " << offset;
  }
  // The machine's own: the clock of the file names with the offset of that moment.
  const std::time_t when = 1799066065;
  // The offset is asked for this very moment because a zone's offset can change over the year.
  // Comparing with it keeps the test independent of the machine's zone.
  const std::optional<int> offset = local_utc_offset_minutes(when);
  ASSERT_TRUE(offset);
  EXPECT_EQ(rfc1123_local_time(when), rfc1123_time(when, *offset));
  EXPECT_NE(rfc1123_local_time(when).find(format_local_time(when, "%H:%M:%S")), std::string::npos);
}

}  // namespace
}  // namespace vantrel::test
