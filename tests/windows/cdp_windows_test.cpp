// The Windows transport and profiles against a stand-in browser of ours (standin_browser.cpp),
// which sits beside this program.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/profile.h"
#include "browser/transport.h"
#include "os/fs_util.h"
#include "os/platform.h"
#include "page_capture/browser_client.h"
#include "windows/windows_child.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vantrel::cdp {
namespace {

fs::path standin_path() {
  return platform::executable_path().parent_path() / VANTREL_STANDIN_BROWSER;
}

fs::path fresh_folder(const std::wstring& name) {
  const fs::path folder =
      fs::temp_directory_path() / (name + L" " + std::to_wstring(::GetCurrentProcessId()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// The stand-in with the messages it answered, each without its NUL.
class Browser {
 public:
  explicit Browser(const std::vector<std::string>& arguments = {}) {
    process = std::make_unique<BrowserProcess>(
        standin_path(), arguments,
        [this](std::string_view bytes) {
          std::lock_guard lock(mutex_);
          pending_.append(bytes);
          for (std::size_t end; (end = pending_.find('\0')) != std::string::npos;) {
            replies_.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
          }
          changed_.notify_all();
        },
        [this] {
          std::lock_guard lock(mutex_);
          closed_ = true;
          changed_.notify_all();
        });
  }

  std::string request(const std::string& message) {
    EXPECT_TRUE(process->write(message + std::string(1, '\0'), 30s));
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 60s, [this] { return !replies_.empty(); })) return "<no answer>";
    std::string reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }

  bool wait_closed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [this] { return closed_; });
  }

  std::unique_ptr<BrowserProcess> process;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;
  std::deque<std::string> replies_;
  bool closed_ = false;
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  parts.push_back(text.substr(start));
  return parts;
}

TEST(WindowsTransport, CarriesMultiMegabyteMessagesBothWays) {
  Browser browser;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(browser.request(big), big);
  EXPECT_EQ(browser.request("{\"id\":1}"), "{\"id\":1}");
}

TEST(WindowsTransport, PassesArgumentsUnchanged) {
  const std::vector<std::string> arguments = {"--user-data-dir=C:\\광고 점검 폴더\\profile",
                                              "say \"hi\"",
                                              "trailing\\",
                                              "C:\\dir with space\\",
                                              "back\\\\slash\\\"quote",
                                              "",
                                              "tab\there",
                                              "plain"};
  Browser browser(arguments);
  const std::vector<std::string> seen = split(browser.request("args"), '\x1f');
  ASSERT_EQ(seen.size(), arguments.size() + 3);
  EXPECT_EQ(seen[1], "--remote-debugging-pipe");
  EXPECT_EQ(seen[2].rfind("--remote-debugging-io-pipes=", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()), arguments);
}

TEST(WindowsTransport, InheritsNoStrayHandle) {
  // An inheritable handle the rest of the program happens to hold must not reach the browser.
  const fs::path folder = fresh_folder(L"vantrel 상속 검사");
  const fs::path probe = folder / L"leak-probe.txt";
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  {
    Browser browser;
    const std::string answer =
        browser.request("handle? " + std::to_string(reinterpret_cast<std::uintptr_t>(file)));
    EXPECT_EQ(answer.find("leak-probe"), std::string::npos) << answer;
  }
  ::CloseHandle(file);
  fs::remove_all(folder);
}

TEST(WindowsTransport, SeesExitAndStderr) {
  Browser browser;
  EXPECT_EQ(browser.request("ping"), "ping");
  ASSERT_TRUE(browser.process->write(std::string("exit 3") + '\0', 10s));
  EXPECT_TRUE(browser.wait_closed());
  EXPECT_TRUE(browser.process->wait_exit(30s));
  EXPECT_TRUE(browser.process->wait_stderr_closed(30s));
  const std::string tail = browser.process->stderr_tail();
  EXPECT_NE(tail.find("stand-in ready"), std::string::npos) << tail;
  EXPECT_NE(tail.find("stand-in leaving"), std::string::npos) << tail;
  EXPECT_FALSE(browser.process->write("late", 1s)) << "the browser is gone";
}

TEST(WindowsTransport, KillTreeEndsTheBrowserAndItsChild) {
  Browser browser;
  const auto child = static_cast<DWORD>(std::stoul(browser.request("child")));
  ASSERT_NE(child, 0u);
  const auto pid = static_cast<DWORD>(browser.process->pid());
  browser.process->kill_tree();
  EXPECT_TRUE(browser.wait_closed());
  EXPECT_TRUE(vantrel::test::process_ends(pid, 15000));
  EXPECT_TRUE(vantrel::test::process_ends(child, 15000));
  browser.process->kill_tree();  // again: harmless
}

// This program in the role of a client that is killed: it starts the stand-in, has it start a
// child, writes both process ids to `report` and waits to be ended.
int host_browser(const fs::path& report) {
  Browser browser;
  const std::string child = browser.request("child");
  const std::string ids = std::to_string(browser.process->pid()) + " " + child + "\n";
  write_file_atomically(report, ids.data(), ids.size());
  ::Sleep(INFINITE);
  return 0;
}

TEST(WindowsTransport, JobEndsTheTreeWhenOurProcessIsTerminated) {
  const fs::path folder = fresh_folder(L"vantrel 작업 개체");
  const fs::path report = folder / L"pids.txt";
  HANDLE host = vantrel::test::start_child(platform::executable_path(),
                                           {L"--host-browser", report.wstring()});
  DWORD browser_pid = 0;
  DWORD child_pid = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::ifstream(report) >> browser_pid >> child_pid;
  ASSERT_NE(browser_pid, 0u);
  ASSERT_NE(child_pid, 0u);
  ::TerminateProcess(host, 9);
  ::WaitForSingleObject(host, 30000);
  ::CloseHandle(host);
  EXPECT_TRUE(vantrel::test::process_ends(browser_pid, 15000));
  EXPECT_TRUE(vantrel::test::process_ends(child_pid, 15000));
  fs::remove_all(folder);
}

TEST(WindowsTransport, GivesUpAWriteAtItsTimeLimit) {
  // A browser that stops reading: the write returns at its limit, so that Stop and the
  // automatic dialog answers, which wait for the same lock, are not held up.
  Browser browser({"--standin-mode=deaf"});
  const std::string big(2 * 1024 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(browser.process->write(big, 1s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  EXPECT_FALSE(browser.process->write("{}", 1s)) << "half a message is in the pipe";
  const auto end_start = std::chrono::steady_clock::now();
  browser.process.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - end_start, 15s);
}

TEST(WindowsTransport, FindsChromiumInItsFolder) {
  const fs::path folder = fresh_folder(L"vantrel 광고 점검");
  const fs::path chromium = folder / L"chromium";
  EXPECT_TRUE(fallback_chromium_candidates(chromium).empty());
  fs::create_directories(chromium);
  std::ofstream(chromium / L"chrome.exe") << "MZ";
  EXPECT_EQ(fallback_chromium_candidates(chromium),
            std::vector<fs::path>{chromium / L"chrome.exe"});
  EXPECT_TRUE(fallback_chromium_candidates({}).empty());
  fs::remove_all(folder);
}

// The stand-in under another name, which sets how it finds its pipe (see standin_browser.cpp).
fs::path standin_named(const fs::path& folder, const std::wstring& name) {
  fs::create_directories(folder);
  const fs::path copy = folder / name;
  fs::copy_file(standin_path(), copy, fs::copy_options::overwrite_existing);
  return copy;
}

// An App Paths entry of the current user, removed when it goes.
class AppPathsEntry {
 public:
  AppPathsEntry(const std::wstring& exe_name, const fs::path& target)
      : key_(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + exe_name) {
    // Quoted, as some installers write it.
    const std::wstring value = L"\"" + target.wstring() + L"\"";
    EXPECT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key_.c_str(), nullptr, REG_SZ, value.c_str(),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  ~AppPathsEntry() { ::RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); }
  AppPathsEntry(const AppPathsEntry&) = delete;
  AppPathsEntry& operator=(const AppPathsEntry&) = delete;

 private:
  std::wstring key_;
};

// Both hand-overs at once: a browser that reads the switch and one that looks at the C runtime's
// descriptors 3 and 4 both find the pipe.
TEST(WindowsTransport, HandsThePipeOverByTheSwitchAndAsDescriptorsThreeAndFour) {
  const fs::path folder = fresh_folder(L"vantrel 파이프 넘김");
  for (const wchar_t* name : {L"chrome.exe", L"chrome-crt.exe"}) {
    SCOPED_TRACE(path_to_utf8(name));
    const fs::path browser = standin_named(folder, name);
    std::mutex mutex;
    std::condition_variable changed;
    std::string answer;
    auto process = std::make_unique<BrowserProcess>(
        browser, std::vector<std::string>{},
        [&](std::string_view bytes) {
          const std::lock_guard lock(mutex);
          answer.append(bytes);
          changed.notify_all();
        },
        [] {});
    ASSERT_TRUE(process->write(std::string("ping") + '\0', 10s));
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [&] { return answer.size() >= 5; });
    EXPECT_EQ(answer, std::string("ping") + '\0');
    lock.unlock();
    process.reset();
  }
  // Started without them, the descriptor reader says so and exits at once, as such a Chrome does.
  std::string output;
  EXPECT_EQ(vantrel::test::run_child(folder / L"chrome-crt.exe", {}, output), 13u);
  EXPECT_NE(output.find("Remote debugging pipe file descriptors are not open"), std::string::npos)
      << output;
  fs::remove_all(folder);
}

// The client's start, a page's life and its close against each kind of browser: Chrome that
// reads the switch, Chrome that reads descriptors 3 and 4, and Edge found through App Paths
// alone, which serves when nothing else is there.
TEST(WindowsClient, StartsAndClosesAPageWithEveryKindOfBrowser) {
  const fs::path folder = fresh_folder(L"vantrel 브라우저 종류");
  const fs::path profiles = folder / L"profiles";
  struct Case {
    const wchar_t* name;
    bool registered;  // found through App Paths rather than given
    std::string description;
  };
  const Case cases[] = {
      {L"chrome.exe", false, "Chromium 120.0.6099.71"},
      {L"chrome-crt.exe", false, "Chromium 120.0.6099.71"},
      {L"msedge.exe", true, "Microsoft Edge 120.0.2210.91"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(path_to_utf8(c.name));
    const fs::path browser = standin_named(folder / L"browsers", c.name);
    ClientTuning tuning;
    tuning.profile_root = profiles;
    if (!c.registered) tuning.executable = browser;
    std::optional<AppPathsEntry> entry;
    if (c.registered) {
      entry.emplace(c.name, browser);
      EXPECT_EQ(fallback_chromium_candidates({}), std::vector<fs::path>{browser});
    }
    Client client(tuning);
    client.start();
    client.launch({});
    EXPECT_EQ(client.browser_description(), c.description);
    const PageId page = client.new_page();
    client.set_viewport(page, 1370, 970);
    client.navigate(page, "about:blank", 10000ms, "domcontentloaded");
    client.evaluate(page, "1");
    const fs::path shot = folder / L"화면.png";
    client.screenshot_full_page(page, shot);
    std::string png;
    std::ifstream(shot, std::ios::binary) >> png;
    EXPECT_EQ(png.rfind("\x89PNG", 0), 0u);
    client.close_page(page);
    const auto pid = static_cast<DWORD>(client.browser_pid());
    client.close_browser();
    EXPECT_TRUE(vantrel::test::process_ends(pid, 15000));
    EXPECT_EQ(client.browser_pid(), 0);
    client.stop();
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(profiles, ec)) << "a profile folder is left";
  }
  fs::remove_all(folder);
}

// Chrome where its installer registered it (per user here) comes first; the folders follow.
TEST(WindowsTransport, FindsChromeThroughAppPaths) {
  const fs::path folder = fresh_folder(L"vantrel 크롬 등록");
  const fs::path chrome = folder / L"Chrome 설치" / L"chrome.exe";
  fs::create_directories(chrome.parent_path());
  std::ofstream(chrome) << "MZ";
  {
    const AppPathsEntry entry(L"chrome.exe", chrome);
    const auto found = chrome_channel_candidates();
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), chrome);
  }
  for (const fs::path& found : chrome_channel_candidates()) EXPECT_NE(found, chrome);
  fs::remove_all(folder);
}

TEST(WindowsProfiles, LockAndStaleRemovalAmongForeignNames) {
  // Names outside any ANSI code page beside the profiles must not stop the clean-up.
  const fs::path root = fresh_folder(L"vantrel 프로필 루트");
  for (const wchar_t* name :
       {L"광고 폴더", L"ทดสอบ", L"\U0001F600 사진", L"vantrel-browser-\u0E01", L"Ελληνικά"}) {
    fs::create_directory(root / name);
  }
  std::vector<fs::path> stale;
  for (int i = 0; i < 6; ++i) {
    stale.push_back(root / (std::string(PROFILE_PREFIX) + "stale-" + std::to_string(i)));
    fs::create_directories(stale.back() / "profile");
    std::ofstream(stale.back() / "owner.lock") << "1\r\n";
  }
  {
    BrowserProfile live(root);
    EXPECT_FALSE(lock_owner_file(live.folder() / "owner.lock")) << "the live profile is held";
    remove_stale_profiles(root);
    for (const auto& folder : stale) EXPECT_FALSE(fs::exists(folder)) << path_to_utf8(folder);
    EXPECT_TRUE(fs::is_directory(live.user_data_dir()));
    EXPECT_TRUE(fs::exists(root / L"광고 폴더"));
  }
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root)) ++left;
  EXPECT_EQ(left, 5u) << "the live profile went with its object, the foreign folders stay";
  fs::remove_all(root);
}

}  // namespace
}  // namespace vantrel::cdp

int main(int argc, char** argv) {
  int wide_count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &wide_count);
  if (wide_count == 3 && std::wstring(wide[1]) == L"--host-browser") {
    return vantrel::cdp::host_browser(wide[2]);
  }
  // For job_on_sigkill.sh: exit code 0 when every process named has ended within 15 s.
  if (wide_count >= 2 && std::wstring(wide[1]) == L"--processes-end") {
    for (int i = 2; i < wide_count; ++i) {
      const auto pid = static_cast<DWORD>(std::wcstoul(wide[i], nullptr, 10));
      if (pid == 0 || !vantrel::test::process_ends(pid, 15000)) return 1;
    }
    return 0;
  }
  ::LocalFree(wide);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
