#include "capture_run_fixture.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <stdexcept>

#include <httplib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <xlsxwriter.h>
#include <zip.h>

#include "engine/matching/image_io.h"
#include "os/fs_util.h"
#include "support/image_files.h"
#include "support/listening_server.h"
#include "xlsx/xlsx_reader.h"

namespace vantrel::test {

void write_sites_workbook(const std::filesystem::path& path, const std::vector<std::string>& urls) {
  lxw_workbook* workbook = workbook_new(path_to_utf8(path).c_str());
  if (workbook == nullptr) throw std::runtime_error("cannot create " + path_to_utf8(path));
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
  worksheet_write_string(sheet, 0, 0, "URL", nullptr);
  worksheet_write_string(sheet, 0, 1, "active", nullptr);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    worksheet_write_string(sheet, static_cast<lxw_row_t>(i + 1), 0, urls[i].c_str(), nullptr);
  }
  if (workbook_close(workbook) != LXW_NO_ERROR) {
    throw std::runtime_error("cannot write " + path_to_utf8(path));
  }
}

cv::Mat noise_image(int width, int height, unsigned seed) {
  cv::Mat image(height, width, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
  return image;
}

void BaseFolder::write_sites(const std::vector<std::string>& urls) const {
  write_sites_workbook(paths.config_file, urls);
}

void BaseFolder::write_target(const std::string& name, const cv::Mat& image) const {
  std::filesystem::create_directories(paths.target_dir);
  if (!test::write_image(paths.target_dir / name, image)) {
    throw std::runtime_error("cannot write target " + name);
  }
}

struct PageServer::Impl {
  httplib::Server server;
};

PageServer::PageServer(std::vector<Page> pages) : impl_(std::make_unique<Impl>()) {
  for (Page& page : pages) {
    impl_->server.Get(page.path, [page](const httplib::Request&, httplib::Response& res) {
      res.set_content(page.body, page.content_type.c_str());
    });
  }
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
  // The socket already listens: connections wait in its queue until the loop accepts them.
  thread_ = listen_in_background(impl_->server);
}

PageServer::~PageServer() {
  impl_->server.stop();
  thread_.join();
}

std::string PageServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string png_bytes(const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  cv::imencode(".png", image, bytes);
  return std::string(bytes.begin(), bytes.end());
}

LogFn Recorder::log() {
  return [this](const std::string& line) { trace.push_back("log:" + line); };
}

StatusFn Recorder::status() {
  return [this](int sites, int targets, int detected, const std::string& text) {
    trace.push_back("status:" + std::to_string(sites) + "," + std::to_string(targets) + "," +
                    std::to_string(detected) + "," + text);
  };
}

ProgressFn Recorder::progress() {
  return [this](int current, int total) {
    trace.push_back("progress:" + std::to_string(current) + "," + std::to_string(total));
  };
}

std::vector<std::string> Recorder::lines() const {
  std::vector<std::string> result;
  for (const std::string& entry : trace) {
    if (entry.rfind("log:", 0) == 0) result.push_back(entry.substr(4));
  }
  return result;
}

std::vector<std::vector<std::string>> sheet_cells(const std::filesystem::path& workbook,
                                                  std::size_t index) {
  const XlsxSheet sheet = read_sheet(workbook, index, 64);
  std::vector<std::vector<std::string>> rows;
  for (const XlsxRow& row : sheet.rows) {
    rows.resize(row.number);
    std::vector<std::string>& cells = rows.back();
    for (const XlsxValue& value : row.cells) {
      if (value.kind == XlsxKind::number) {
        char buffer[64];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value.number).ptr;
        cells.push_back("n:" + std::string(buffer, end));
      } else {
        cells.push_back(value.text);
      }
    }
  }
  return rows;
}

std::string zip_entry(const std::filesystem::path& package, const std::string& name) {
  int error = 0;
  const std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(path_to_utf8(package).c_str(), ZIP_RDONLY, &error), &zip_discard);
  if (!archive) throw std::runtime_error("cannot open " + path_to_utf8(package));
  const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
      zip_fopen(archive.get(), name.c_str(), 0), &zip_fclose);
  if (!file) throw std::runtime_error("no entry " + name + " in " + path_to_utf8(package));
  std::string text;
  char buffer[4096];
  for (zip_int64_t n; (n = zip_fread(file.get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

RecordFiles record_files(const std::filesystem::path& save_dir) {
  static const std::regex workbook_name(R"(결과_(\d{8}_\d{6})\.xlsx)");
  static const std::regex log_name(R"(log_(\d{8}_\d{6})\.txt)");
  std::vector<std::filesystem::path> workbooks;
  std::vector<std::filesystem::path> logs;
  std::string workbook_stamp;
  std::string log_stamp;
  for (const auto& entry : std::filesystem::directory_iterator(save_dir)) {
    const std::string name = path_to_utf8(entry.path().filename());
    std::smatch m;
    if (std::regex_match(name, m, workbook_name)) {
      workbooks.push_back(entry.path());
      workbook_stamp = m[1];
    } else if (std::regex_match(name, m, log_name)) {
      logs.push_back(entry.path());
      log_stamp = m[1];
    }
  }
  if (workbooks.size() != 1 || logs.size() != 1 || workbook_stamp != log_stamp) {
    throw std::runtime_error("expected one workbook and one log file of one run in " +
                             path_to_utf8(save_dir));
  }
  return {workbooks[0], logs[0]};
}

std::vector<std::string> log_file_lines(const std::filesystem::path& log_file) {
  std::ifstream in(log_file, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (text.rfind("\xEF\xBB\xBF", 0) != 0) throw std::runtime_error("no byte-order mark");
  static const std::regex stamped(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (.*))");
  std::vector<std::string> lines;
  std::string opening;
  std::size_t start = 3;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) throw std::runtime_error("unfinished line in the log file");
    const std::string line = text.substr(start, end - start);
    start = end + 2;
    if (line.empty()) {
      opening += '\n';
      continue;
    }
    std::smatch m;
    if (!std::regex_match(line, m, stamped)) throw std::runtime_error("no time on: " + line);
    lines.push_back(opening + std::string(m[1]));
    opening.clear();
  }
  return lines;
}

RunEnvironment test_environment(const BaseFolder& base, FakeClock& clock,
                                std::function<BrowserOps()> make_browser) {
  RunEnvironment env;
  env.paths = base.paths;
  env.now = [&clock] { return clock.seconds; };
  env.sleep = [&clock](int seconds, const std::function<bool()>&) {
    if (clock.trace != nullptr) clock.trace->push_back("sleep " + std::to_string(seconds));
    clock.seconds += seconds;
  };
  env.make_browser = std::move(make_browser);
  return env;
}

}  // namespace vantrel::test
