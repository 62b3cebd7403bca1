#include "capture_run_fixture.h"

#include <stdexcept>

#include <httplib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <xlsxwriter.h>

#include "engine/image_io.h"
#include "os/fs_util.h"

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
  if (!write_image(paths.target_dir / name, image)) {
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
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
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

RunEnvironment test_environment(const BaseFolder& base, FakeClock& clock,
                                std::function<BrowserOps()> make_browser) {
  RunEnvironment env;
  env.paths = base.paths;
  env.now = [&clock] { return clock.seconds; };
  env.sleep_seconds = [&clock](int seconds) {
    if (clock.trace != nullptr) clock.trace->push_back("sleep " + std::to_string(seconds));
    clock.seconds += seconds;
  };
  env.make_browser = std::move(make_browser);
  return env;
}

}  // namespace vantrel::test
