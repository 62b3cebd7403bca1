// The real program on a real X display: it opens, Start runs the demo with real Chromium,
// evidence appears, and closing the window mid-run ends the program and its browser.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/fs_util.h"
#include "support/processes.h"
#include "support/temp_dir.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantrel::test::list_processes;
using vantrel::test::ProcessInfo;
using vantrel::test::read_text;
using vantrel::test::TempDir;

namespace {

// Xlib's default error handler ends the process. A window that is unmapped, not yet viewable
// or already gone makes requests on it fail with BadMatch or BadWindow; the test notes the
// error and tries again instead.
int note_x_error(Display*, XErrorEvent*) { return 0; }

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Live (not zombie) processes in any of the groups.
std::vector<pid_t> live_members(const std::set<pid_t>& groups) {
  std::vector<pid_t> live;
  for (const ProcessInfo& p : list_processes()) {
    if (groups.count(p.pgid) && p.state != 'Z') live.push_back(p.pid);
  }
  return live;
}

// A small X client: finds the program's window and sends it what a user and a window manager
// would (a click, the close request).
class XClient {
 public:
  XClient() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(note_x_error); }
  ~XClient() {
    if (display_) XCloseDisplay(display_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  explicit operator bool() const { return display_ != nullptr; }

  // The top-level window of `pid` titled `title`, or 0.
  Window find(pid_t pid, const std::string& title) {
    Window found = 0;
    walk(DefaultRootWindow(display_), pid, title, found);
    return found;
  }

  // True when `window` is mapped and all its ancestors too, so that its pixels can be read.
  bool viewable(Window window, int& width, int& height) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(display_, window, &attrs)) return false;
    width = attrs.width;
    height = attrs.height;
    return attrs.map_state == IsViewable && width > 0 && height > 0;
  }

  // The window's pixels, or null while it is not viewable (the request failed).
  XImage* grab(Window window, int& width, int& height) {
    if (!viewable(window, width, height)) return nullptr;
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    XSync(display_, False);
    return image;
  }

  void click(Window window, int x, int y) {
    for (const int type : {ButtonPress, ButtonRelease}) {
      XEvent event{};
      event.xbutton.type = type;
      event.xbutton.display = display_;
      event.xbutton.window = window;
      event.xbutton.root = DefaultRootWindow(display_);
      event.xbutton.x = x;
      event.xbutton.y = y;
      event.xbutton.button = Button1;
      event.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
      event.xbutton.same_screen = True;
      event.xbutton.time = CurrentTime;
      XSendEvent(display_, window, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask,
                 &event);
    }
    XSync(display_, False);
  }

  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  void walk(Window window, pid_t pid, const std::string& title, Window& found) {
    if (found) return;
    if (owner(window) == pid && name(window) == title) {
      found = window;
      return;
    }
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root_return, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count && !found; ++i) walk(children[i], pid, title, found);
    if (children) XFree(children);
  }

  pid_t owner(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    pid_t pid = 0;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), 0, 1,
                           False, XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        data != nullptr) {
      if (items == 1) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    return pid;
  }

  std::string name(Window window) {
    XTextProperty text{};
    std::string result;
    if (XGetWMName(display_, window, &text) && text.value != nullptr) {
      result.assign(reinterpret_cast<char*>(text.value), text.nitems);
      XFree(text.value);
    }
    return result;
  }

  ::Display* display_;
};

// The centre of the widest run of the Start button's colour below the heading.
bool find_start_button(XClient& x, Window window, int& cx, int& cy) {
  int width = 0;
  int height = 0;
  XImage* image = x.grab(window, width, height);
  if (image == nullptr) return false;
  int best = 0;
  for (int y = 120; y < height; ++y) {
    int run = 0;
    for (int px = 0; px < width; ++px) {
      run = (XGetPixel(image, px, y) & 0xFFFFFF) == 0x0B3A82 ? run + 1 : 0;
      if (run > best && run >= 60) {
        best = run;
        cx = px - run / 2;
        cy = y + 10;
      }
    }
  }
  XDestroyImage(image);
  return best > 0;
}

std::vector<fs::path> evidence_files(const fs::path& captures) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(captures, ec)) {
    const std::string name = entry.path().filename().string();
    // The run's record (workbook, log file) lies beside the images.
    if (entry.path().extension() != ".png" || name == "temp.png" || name.rfind("debug_", 0) == 0 ||
        name.ends_with("_증빙.png"))
      continue;
    files.push_back(entry.path());
  }
  return files;
}

}  // namespace

TEST(ProgramEndToEnd, DemoRunFindsAdsAndClosingMidRunLeavesNoBrowser) {
  // No quiet skip: a run without a display would pass without showing anything.
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (run under xvfb-run)";
  XClient x;
  ASSERT_TRUE(x) << "cannot open the X display";

  // A base folder like the demo's: the program, the pages, the targets and the workbook. The
  // page without ads keeps the run going after the other page is detected.
  TempDir base("vantrel-e2e 기준");
  fs::copy_file(VANTREL_GUI_PROGRAM, base / "vantrel_gui_progress");
  fs::copy(fs::path(VANTREL_DEMO_DIR) / "pages", base / "pages");
  fs::copy(fs::path(VANTREL_DEMO_DIR) / "targets", base / "targets");
  const pid_t tool =
      spawn({VANTREL_DEMO_SITES, (base / "sites.xlsx").string(),
             (base / "pages/shop.html").string(), (base / "pages/notice.html").string()},
            "/", base / "tool.log");
  ASSERT_GT(tool, 0);
  int status = 0;
  ASSERT_EQ(waitpid(tool, &status, 0), tool);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(base / "tool.log");

  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  // The browser's throw-away profile goes under the program's temporary folder: one of ours.
  const fs::path program_tmp = base / "tmp";
  fs::create_directories(program_tmp);
  const std::string saved_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", program_tmp.c_str(), 1);
  // Started from another working folder: the program still works beside its executable.
  const pid_t program =
      spawn({(base / "vantrel_gui_progress").string()}, "/", base / "program.log");
  if (saved_tmpdir.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  }
  ASSERT_GT(program, 0);
  // Whatever fails below, the program (and with it its browser) does not outlive the test.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (!reaped) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{program};
  Window window = 0;
  ASSERT_TRUE(wait_for([&] { return (window = x.find(program, "Vantrel AI")) != 0; }, 90s))
      << "the window did not open\n"
      << read_text(base / "program.log");
  // Mapped, drawn, and then clicked until the run has begun (it makes captures/ first): a
  // click that comes before the button takes input is simply repeated.
  const fs::path captures = base / "captures";
  const bool started = wait_for(
      [&] {
        int cx = 0;
        int cy = 0;
        if (!find_start_button(x, window, cx, cy)) return false;
        x.click(window, cx, cy);
        return wait_for([&] { return fs::exists(captures); }, 5s);
      },
      90s);
  ASSERT_TRUE(started) << "Start did not begin a run\n" << read_text(base / "program.log");

  // The ad on the shop page is found and its evidence written.
  ASSERT_TRUE(wait_for([&] { return !evidence_files(captures).empty(); }, 240s))
      << "no evidence appeared\n"
      << read_text(base / "program.log");
  const auto files = evidence_files(captures);
  EXPECT_NE(files[0].filename().string().find("ad_sky_travel_"), std::string::npos) << files[0];
  // Its tear sheet beside it, and the run's report after the visit.
  const fs::path sheet = captures / (files[0].stem().string() + "_증빙.png");
  EXPECT_TRUE(wait_for([&] { return fs::exists(sheet); }, 60s)) << sheet;
  const auto report = [&] {
    for (const auto& entry : fs::directory_iterator(captures)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("보고서_", 0) == 0 && entry.path().extension() == ".pdf") return entry.path();
    }
    return fs::path();
  };
  // The report of the visit is rewritten after its tear sheet (the one before it, written at
  // the run's start, lists no visit yet).
  EXPECT_TRUE(wait_for(
      [&] {
        std::error_code ec;
        const fs::path pdf = report();
        return !pdf.empty() && fs::exists(sheet) &&
               fs::last_write_time(pdf, ec) > fs::last_write_time(sheet, ec);
      },
      60s))
      << "no report was written after the detection";

  // The browser runs as a child of the program, in its own process group.
  std::set<pid_t> groups;
  for (const ProcessInfo& p : list_processes()) {
    if (p.ppid == program) groups.insert(p.pgid);
  }
  EXPECT_FALSE(groups.empty()) << "no browser process under the program";
  EXPECT_FALSE(live_members(groups).empty());
  const auto profiles = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(program_tmp)) {
      if (entry.path().filename().string().rfind("vantrel-browser-", 0) == 0)
        found.push_back(entry.path());
    }
    return found;
  };
  EXPECT_FALSE(profiles().empty()) << "the browser's profile is not where the test looks";

  // Closed mid-run: the program ends at once and the browser with it.
  x.request_close(window);
  const bool ended = wait_for([&] { return waitpid(program, &status, WNOHANG) == program; }, 30s);
  ASSERT_TRUE(ended) << "the program did not end after its window was closed";
  reaper.reaped = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(base / "program.log");
  EXPECT_TRUE(wait_for([&] { return live_members(groups).empty(); }, 30s))
      << live_members(groups).size() << " browser processes left";
  EXPECT_TRUE(profiles().empty()) << "the browser's profile folder was left behind";

  // The report stands whole after the window closed mid-run: the cover, the site table and the
  // detection's page, with the ad's page named in it.
  if (!report().empty()) {
    const std::string pdf = report().string();
    const std::string text_file = (base / "report.txt").string();
    const std::string command = "pdftotext -enc UTF-8 '" + pdf + "' '" + text_file + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string text = read_text(text_file);
    for (const std::string& part : {std::string("광고 게재 확인 보고서"), std::string("shop.html"),
                                    files[0].filename().string()}) {
      EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(3\s*/\s*3)"))) << text;
  }

  // The run's log file holds the window's own lines as well as the run's.
  std::string log_text;
  for (const auto& entry : fs::directory_iterator(captures)) {
    if (entry.path().filename().string().rfind("log_", 0) == 0) log_text += read_text(entry.path());
  }
  for (const char* line : {"] 프로그램 준비 완료\r\n", "] ▶ 자동 탐지를 시작합니다.\r\n",
                           "] Vantrel AI 실행\r\n", "] 🔥 발견!"}) {
    EXPECT_NE(log_text.find(line), std::string::npos) << line << "\n" << log_text;
  }
}
