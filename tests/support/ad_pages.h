#pragma once

// A set of advertisements and web-page screenshots made from the pictures that Debian
// packages ship (the photos of lomiri-wallpapers, the screenshots of nodejs's and valgrind's
// documentation, application icons), for measuring how well a detection can be trusted:
// creatives of common banner sizes, several of them siblings built on one template, shown
// on pages with a navigation bar, photo cards and text, at native size and at off-grid
// scales, with rounded corners, opacity or JPEG re-encoding.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/matching/target_images.h"

namespace vantrel::test {

// One creative shown on a page: which, where, at what scale and with what treatment.
struct ShownAd {
  std::size_t creative = 0;  // index into the creatives
  double scale = 1.0;        // shown size over the file's size
  cv::Rect box;              // where it is on the screenshot
  std::string treatment;     // "", "둥근 모서리", "불투명도 0.85", "JPEG"
};

struct AdPage {
  std::string name;
  cv::Mat screen;  // CV_8UC3, 1370 wide
  std::vector<ShownAd> shown;
};

struct AdSet {
  std::vector<TargetImage> creatives;
  std::vector<AdPage> pages;
};

// Whether the Debian pictures the set is made from are installed.
bool ad_pictures_available();

// Builds the creatives and the page screenshots, composed with OpenCV (the browser's
// downscaling stands in as INTER_AREA). Throws std::runtime_error when a picture is missing.
AdSet make_ad_set();

// The same creative shown at `scale` with `treatment` over `background` (CV_8UC3 of the
// shown size), as a page would show it.
cv::Mat shown_creative(const cv::Mat& creative, double scale, const std::string& treatment,
                       const cv::Mat& background);

}  // namespace vantrel::test
