// The operating-system layer on Windows: the program's own path, files with Korean names,
// error texts, local time, ending the process and page buffers.

#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/error_text.h"
#include "os/fs_util.h"
#include "os/local_time.h"
#include "os/memory/page_buffer.h"
#include "os/platform.h"
#include "support/korean_text.h"
#include "windows/windows_child.h"

namespace fs = std::filesystem;

namespace vantrel {
namespace {

fs::path fresh_folder(const fs::path& parent, const std::wstring& name) {
  const fs::path folder = parent / (name + L" " + std::to_wstring(::GetCurrentProcessId()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

bool valid_utf8(const std::string& text) {
  return text.empty() || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                               static_cast<int>(text.size()), nullptr, 0) > 0;
}

TEST(WindowsPlatform, ExecutablePathInAKoreanFolder) {
  const fs::path folder = fresh_folder(L"C:\\", L"광고 점검 폴더");
  const fs::path copy = folder / L"점검 프로그램.exe";
  fs::copy_file(platform::executable_path(), copy);
  std::string output;
  EXPECT_EQ(test::run_child(copy, {L"--print-executable-path"}, output), 0u);
  EXPECT_EQ(output, path_to_utf8(copy));
  EXPECT_EQ(utf8_to_path(output), copy);
  fs::remove_all(folder);
  [[maybe_unused]] const bool admin = platform::running_as_admin();
}

TEST(WindowsFiles, KoreanNamesReadListAndReplace) {
  const fs::path folder = fresh_folder(fs::temp_directory_path(), L"vantrel 광고 이미지");
  const std::vector<std::wstring> names = {L"광고 1.png", L"배너 (큰것).jpg", L"notes.txt"};
  for (const auto& name : names) {
    const std::string text = "first " + path_to_utf8(name);
    write_file_atomically(folder / name, text.data(), text.size());
  }
  const std::string replaced = "second, longer than the first";
  write_file_atomically(folder / names[0], replaced.data(), replaced.size());
  const auto bytes = read_file_bytes(folder / names[0]);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), replaced);
  std::set<std::string> listed;
  for (const auto& entry : fs::directory_iterator(folder)) {
    listed.insert(path_to_utf8(entry.path().filename()));
  }
  EXPECT_EQ(listed, (std::set<std::string>{"광고 1.png", "배너 (큰것).jpg", "notes.txt"}))
      << "no part file is left behind";
  fs::remove_all(folder);
}

TEST(WindowsErrors, ReasonsAreRightAndUtf8) {
  // A file another program holds open without sharing: the C library says EACCES, which
  // is not the Windows error code 13 ("the data is invalid").
  const fs::path folder = fresh_folder(fs::temp_directory_path(), L"vantrel 오류 문구");
  const fs::path held = folder / L"열린 파일.xlsx";
  std::ofstream(held) << "x";
  HANDLE holder = ::CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  try {
    read_file_bytes(held);
    ADD_FAILURE() << "read a file held without sharing";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(describe_errno(EACCES)), std::string::npos) << message;
    EXPECT_NE(message.find(path_to_utf8(held)), std::string::npos) << message;
    EXPECT_EQ(message.find(std::system_category().message(EACCES)), std::string::npos) << message;
    EXPECT_TRUE(valid_utf8(message)) << message;
  }
  ::CloseHandle(holder);
  fs::remove_all(folder);

  // The system's own codes in the system's language, as UTF-8 without a line end.
  for (const int code :
       std::initializer_list<int>{ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
                                  ERROR_SHARING_VIOLATION, ERROR_DISK_FULL, 0x7fffffff}) {
    SCOPED_TRACE(code);
    const std::string text = describe_system_error(code);
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(valid_utf8(text)) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_EQ(describe_error(std::error_code(code, std::system_category())), text);
  }
  EXPECT_EQ(describe_error(std::make_error_code(std::errc::permission_denied)),
            describe_errno(EACCES));
}

TEST(WindowsErrors, SystemFailuresReadAsKoreanSentences) {
  // The system's own text where it has a Korean one (a Korean Windows), else the Korean
  // reason of the matching errno value, else the code: never an English sentence.
  for (const int code : std::initializer_list<int>{
           ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
           ERROR_DISK_FULL, ERROR_ALREADY_EXISTS, ERROR_DIR_NOT_EMPTY, 0x7fffffff}) {
    SCOPED_TRACE(code);
    const std::string text = describe_system_error(code);
    EXPECT_EQ(test::korean_failure_problem(text, {}, test::Suffix::codes), "");
  }

  // Failures forced through the file helpers, each with its path in the text.
  const fs::path folder = fresh_folder(fs::temp_directory_path(), L"vantrel 실패 문구");
  const fs::path blocker = folder / L"막는 파일";
  std::ofstream(blocker) << "x";
  fs::create_directories(folder / L"폴더" / L"안");
  const std::string data = "x";
  struct Case {
    const char* failure;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"a file that is not there", [&] { read_file_bytes(folder / L"없는 그림.png"); }},
      {"a folder under a file", [&] { ensure_writable_folder(blocker / L"captures"); }},
      {"a file over a folder that holds files",
       [&] { write_file_atomically(folder / L"폴더", data.data(), data.size()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    try {
      c.fail();
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(test::korean_failure_problem(e.what(), {folder}, test::Suffix::codes), "");
    }
  }
  fs::remove_all(folder);
}

TEST(WindowsFiles, UnwritableFolderGetsAKoreanMessage) {
  const fs::path folder = fresh_folder(fs::temp_directory_path(), L"vantrel 저장 폴더");
  ensure_writable_folder(folder / L"captures");
  EXPECT_TRUE(fs::is_directory(folder / L"captures"));
  EXPECT_TRUE(fs::is_empty(folder / L"captures")) << "the write check leaves nothing behind";

  std::ofstream(folder / L"blocker") << "x";
  for (const fs::path& bad : {folder / L"blocker", folder / L"blocker" / L"captures"}) {
    try {
      ensure_writable_folder(bad);
      ADD_FAILURE() << path_to_utf8(bad);
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("폴더에 쓸 수 없습니다: " + path_to_utf8(bad), 0), 0u) << message;
      EXPECT_NE(message.find("옮긴 뒤 다시 실행해 주세요"), std::string::npos) << message;
      EXPECT_TRUE(valid_utf8(message)) << message;
    }
  }
  fs::remove_all(folder);
}

std::string two_digits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

TEST(WindowsLocalTime, FollowsTheSystemZoneWhateverTZSays) {
  // Run with TZ unset and with TZ=Asia/Seoul (see CMakeLists.txt): the evidence names follow
  // the clock Windows shows, never the C runtime's reading of a stray TZ.
  const char* tz = std::getenv("TZ");
  if (tz != nullptr && std::string(tz) == "Asia/Seoul") {
    TIME_ZONE_INFORMATION zone{};
    ::GetTimeZoneInformation(&zone);
    ASSERT_EQ(zone.Bias, -540) << "Wine should take the zone from TZ; the case proves nothing";
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    SYSTEMTIME before{};
    ::GetLocalTime(&before);
    const std::string formatted = format_local_time(std::time(nullptr), "%Y%m%d_%H%M%S");
    SYSTEMTIME after{};
    ::GetLocalTime(&after);
    if (before.wSecond != after.wSecond) continue;  // a second ticked over in between
    const std::string expected = std::to_string(after.wYear) + two_digits(after.wMonth) +
                                 two_digits(after.wDay) + "_" + two_digits(after.wHour) +
                                 two_digits(after.wMinute) + two_digits(after.wSecond);
    EXPECT_EQ(formatted, expected);
    return;
  }
  FAIL() << "the clock kept ticking over";
}

TEST(WindowsLocalTime, FormatsFixedMomentsLikeTheSystem) {
  // 2026-03-14 00:05:12 UTC and a leap day, through the system's own conversion.
  for (const std::time_t when : {std::time_t{1773446712}, std::time_t{1709208000}}) {
    FILETIME file{};
    const ULONGLONG ticks = (static_cast<ULONGLONG>(when) + 11644473600ULL) * 10000000ULL;
    file.dwLowDateTime = static_cast<DWORD>(ticks);
    file.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    FILETIME local_file{};
    SYSTEMTIME local{};
    ASSERT_TRUE(::FileTimeToLocalFileTime(&file, &local_file));
    ASSERT_TRUE(::FileTimeToSystemTime(&local_file, &local));
    const std::string expected = std::to_string(local.wYear) + "-" + two_digits(local.wMonth) +
                                 "-" + two_digits(local.wDay) + " " + two_digits(local.wHour) +
                                 ":" + two_digits(local.wMinute);
    EXPECT_EQ(format_local_time(when, "%Y-%m-%d %H:%M"), expected);
  }
  EXPECT_EQ(format_local_time(std::time(nullptr), std::string(300, 'x').c_str()), "");
}

struct NoisyAtExit {
  ~NoisyAtExit() {
    std::fputs("[destructor ran]", stdout);
    std::fflush(stdout);
  }
};

TEST(WindowsPlatform, ExitNowFlushesAndSkipsExitHandlers) {
  std::string output;
  EXPECT_EQ(test::run_child(platform::executable_path(), {L"--exit-now"}, output), 7u);
  EXPECT_EQ(output, "buffered text") << "flushed, and no static destructor ran";
}

TEST(WindowsPlatform, PageBufferIsZeroedWritableAndMovable) {
  PageBuffer buffer(8 * 1024 * 1024 + 5);
  auto* bytes = static_cast<unsigned char*>(buffer.data());
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[buffer.size() - 1], 0);
  std::memset(bytes, 0xab, buffer.size());
  PageBuffer moved(std::move(buffer));
  EXPECT_EQ(moved.data(), bytes);
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(moved.data())[moved.size() - 1], 0xab);
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--print-executable-path") == 0) {
    const std::string path = vantrel::path_to_utf8(vantrel::platform::executable_path());
    std::fwrite(path.data(), 1, path.size(), stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--exit-now") == 0) {
    static vantrel::NoisyAtExit noisy;
    std::atexit([] { std::fputs("[atexit ran]", stdout); });
    std::setvbuf(stdout, nullptr, _IOFBF, 4096);
    std::fputs("buffered text", stdout);
    vantrel::platform::exit_now(7);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
