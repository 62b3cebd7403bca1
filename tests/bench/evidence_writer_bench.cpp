// Prints how long one evidence save takes for full-page screenshots of several heights, and
// how long loading a folder of targets takes. Run by hand; it checks nothing.
#include <chrono>
#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "engine/matching/image_io.h"
#include "engine/matching/target_images.h"
#include "engine/record/evidence_writer.h"
#include "os/fs_util.h"
#include "support/temp_dir.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void write_png(const std::filesystem::path& path, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  cv::imencode(".png", image, bytes);
  vantrel::write_file_atomically(path, bytes.data(), bytes.size());
}

}  // namespace

int main() {
  vantrel::test::TempDir tmp("vantrel-bench");
  cv::RNG rng(7);
  for (const int height : {970, 5000, 15000}) {
    cv::Mat page(height, 1370, CV_8UC4);
    rng.fill(page, cv::RNG::UNIFORM, 0, 256);
    write_png(tmp / "temp.png", page);
    cv::Mat screen = vantrel::read_image(tmp / "temp.png");
    vantrel::MatchResult match;
    match.similarity = 0.9;
    match.location = cv::Point(100, height / 2);
    match.size = cv::Size(300, 250);
    match.target_name = "banner.png";
    const auto start = std::chrono::steady_clock::now();
    vantrel::save_evidence(screen, tmp / "temp.png", match, "https://www.example.com/", tmp.path());
    std::printf("save_evidence, 1370 x %d RGBA screenshot: %.3f s\n", height, seconds_since(start));
  }

  const auto folder = tmp / "targets";
  std::filesystem::create_directory(folder);
  for (int i = 0; i < 20; ++i) {
    cv::Mat target(250, 300, CV_8UC3);
    rng.fill(target, cv::RNG::UNIFORM, 0, 256);
    write_png(folder / ("banner" + std::to_string(i) + ".png"), target);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto targets = vantrel::load_targets(folder, vantrel::discard_log);
  std::printf("load_targets, %zu targets of 300 x 250: %.3f s\n", targets.size(),
              seconds_since(start));
}
