#include "support/ad_pages.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/matching/image_io.h"
#include "os/fs_util.h"

namespace vantrel::test {

namespace {

namespace fs = std::filesystem;

const fs::path PHOTO_DIR = "/usr/share/backgrounds";  // lomiri-wallpapers-20.04
const fs::path SCREENSHOT_DIR = "/usr/share/doc/nodejs/contributing/doc_img";  // nodejs
const fs::path ICON_DIR = "/usr/share/icons/hicolor/256x256/apps";  // libreoffice, chromium

// Photos for the creatives and, apart from them, for the pages' own pictures.
const std::array<const char*, 9> AD_PHOTOS{
    "Bridge_by_Sander_Klootwijk.jpg",  "Dragonfly_by_Bolly.jpg",
    "Fossa_by_Jasper_Roks.jpg",        "Kleiber_by_Lukas_Baubkus.jpg",
    "Wine_by_Jakkub_Mede.jpg",         "aitzgorri_by_Aitzol_Berasategi.jpg",
    "sunset_by_Aitzol_Berasategi.jpg", "umang_by_Abhishek_Mudgal.jpg",
    "friends_by_Aitzol_Berasategi.jpg"};
const std::array<const char*, 9> PAGE_PHOTOS{"Infinite-Sea_by_Aury88.jpg",
                                             "Painting-Colors_by__herobrine7gamer.jpg",
                                             "Picture_0B_by_freespace.jpg",
                                             "Picture_1A_by_freespace.jpg",
                                             "analogpattern_by_Peter_Nerlich.jpg",
                                             "free_by_Peter_Nerlich.jpg",
                                             "greentock_by_Peter_Nerlich.jpg",
                                             "life_by_Aitzol_Berasategi.jpg",
                                             "picosdeeuropa_by_Aitzol_Berasategi.jpg"};

cv::Mat load(const fs::path& path, int flags) {
  cv::Mat image = read_image(path, flags);
  if (image.empty()) throw std::runtime_error("그림을 읽을 수 없습니다: " + path_to_utf8(path));
  return image;
}

// A photo reduced to a quarter (the wallpapers are 2000 to 6000 px wide).
cv::Mat photo(const char* name) { return load(PHOTO_DIR / name, cv::IMREAD_REDUCED_COLOR_4); }

// The part of `picture` of the aspect of `size` around the relative point (fx, fy), resized
// to `size`.
cv::Mat crop_to(const cv::Mat& picture, cv::Size size, double fx = 0.5, double fy = 0.5,
                double zoom = 1.0) {
  const double aspect = static_cast<double>(size.width) / size.height;
  double w = picture.cols / zoom;
  double h = w / aspect;
  if (h > picture.rows / zoom) {
    h = picture.rows / zoom;
    w = h * aspect;
  }
  const int x = std::clamp(static_cast<int>(fx * picture.cols - w / 2), 0,
                           picture.cols - static_cast<int>(w));
  const int y = std::clamp(static_cast<int>(fy * picture.rows - h / 2), 0,
                           picture.rows - static_cast<int>(h));
  cv::Mat out;
  cv::resize(picture(cv::Rect(x, y, static_cast<int>(w), static_cast<int>(h))), out, size, 0, 0,
             cv::INTER_AREA);
  return out;
}

// An icon with its transparency laid over `under` at `at`, `side` pixels square.
void paste_icon(cv::Mat& under, const char* name, cv::Point at, int side) {
  const cv::Mat icon = load(ICON_DIR / name, cv::IMREAD_UNCHANGED);
  cv::Mat small;
  cv::resize(icon, small, cv::Size(side, side), 0, 0, cv::INTER_AREA);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const cv::Vec4b p = small.at<cv::Vec4b>(y, x);
      cv::Vec3b& q = under.at<cv::Vec3b>(at.y + y, at.x + x);
      const double a = p[3] / 255.0;
      for (int k = 0; k < 3; ++k) q[k] = cv::saturate_cast<uchar>(a * p[k] + (1 - a) * q[k]);
    }
  }
}

void text(cv::Mat& image, const std::string& words, cv::Point at, double size, cv::Scalar colour,
          int weight = 1, int font = cv::FONT_HERSHEY_SIMPLEX) {
  cv::putText(image, words, at, font, size, colour, weight, cv::LINE_AA);
}

void paste(cv::Mat& under, const cv::Mat& picture, cv::Point at) {
  picture.copyTo(under(cv::Rect(at, picture.size())));
}

// Creatives built on one template differ only in their photo and headline.
cv::Mat band_creative(const cv::Mat& picture, const std::string& headline) {
  cv::Mat ad(250, 300, CV_8UC3, cv::Scalar(70, 35, 20));
  paste_icon(ad, "libreoffice-startcenter.png", {10, 8}, 40);
  text(ad, "VANTREL MARKET", {60, 36}, 0.7, {255, 255, 255}, 2);
  paste(ad, crop_to(picture, {300, 150}), {0, 56});
  text(ad, headline, {12, 232}, 0.65, {255, 255, 255}, 2);
  cv::rectangle(ad, cv::Rect(200, 212, 88, 28), cv::Scalar(0, 140, 255), cv::FILLED);
  text(ad, "BUY NOW", {208, 232}, 0.5, {255, 255, 255}, 1);
  return ad;
}

cv::Mat leader_creative(const cv::Mat& picture, const std::string& headline, const char* icon) {
  cv::Mat ad(90, 728, CV_8UC3, cv::Scalar(250, 250, 250));
  paste(ad, crop_to(picture, {180, 90}), {0, 0});
  text(ad, headline, {200, 40}, 0.9, {60, 60, 60}, 2);
  text(ad, "Free delivery on orders over 30,000 won", {200, 72}, 0.55, {110, 110, 110});
  paste_icon(ad, icon, {650, 13}, 64);
  return ad;
}

cv::Mat strip_creative(const cv::Mat& picture, const std::string& headline) {
  cv::Mat ad(100, 320, CV_8UC3, cv::Scalar(255, 255, 255));
  text(ad, headline, {10, 32}, 0.7, {30, 30, 30}, 2);
  paste(ad, crop_to(picture, {320, 52}, 0.5, 0.7), {0, 48});
  return ad;
}

cv::Mat sky_creative(const cv::Mat& picture) {
  cv::Mat ad(600, 160, CV_8UC3, cv::Scalar(235, 240, 245));
  paste(ad, crop_to(picture, {160, 400}), {0, 0});
  text(ad, "Summer", {12, 450}, 0.8, {40, 40, 40}, 2);
  text(ad, "collection", {12, 480}, 0.6, {40, 40, 40}, 1);
  paste_icon(ad, "libreoffice-draw.png", {48, 510}, 64);
  return ad;
}

cv::Mat app_creative(const cv::Mat& screenshot) {
  cv::Mat ad(280, 336, CV_8UC3, cv::Scalar(200, 110, 20));
  paste(ad, crop_to(screenshot, {336, 220}, 0.5, 0.3, 1.6), {0, 0});
  text(ad, "Get the app", {14, 260}, 0.8, {255, 255, 255}, 2);
  return ad;
}

// A page of 1370 px width: a navigation bar, a large picture, cards of photos with text and
// a screenshot in an article, in one of a few colour schemes.
cv::Mat page_background(int index, const std::vector<cv::Mat>& photos, const cv::Mat& screenshot) {
  static const std::array<cv::Scalar, 3> bars{cv::Scalar(40, 30, 25), cv::Scalar(20, 20, 20),
                                              cv::Scalar(60, 80, 30)};
  static const std::array<cv::Scalar, 2> grounds{cv::Scalar(255, 255, 255),
                                                 cv::Scalar(244, 244, 244)};
  cv::Mat page(1700, 1370, CV_8UC3, grounds[static_cast<std::size_t>(index) % grounds.size()]);
  cv::rectangle(page, cv::Rect(0, 0, 1370, 64), bars[static_cast<std::size_t>(index) % 3],
                cv::FILLED);
  paste_icon(page, "chromium.png", {24, 8}, 48);
  const std::array<const char*, 5> menu{"News", "Sports", "Shopping", "Travel", "Login"};
  for (std::size_t i = 0; i < menu.size(); ++i) {
    text(page, menu[i], {120 + static_cast<int>(i) * 150, 42}, 0.8, {255, 255, 255}, 2);
  }
  const auto pick = [&](int k) -> const cv::Mat& {
    return photos[static_cast<std::size_t>(index * 3 + k) % photos.size()];
  };
  paste(page, crop_to(pick(0), {940, 280}, 0.5, 0.4), {40, 90});
  text(page, "Today's story " + std::to_string(index + 1), {40, 420}, 1.1, {20, 20, 20}, 2);
  for (int card = 0; card < 4; ++card) {
    const cv::Point at(40 + (card % 2) * 480, 450 + (card / 2) * 330);
    paste(page, crop_to(pick(card + 1), {450, 220}, 0.3 + 0.1 * card, 0.5), at);
    text(page, "Card title number " + std::to_string(card + 1), at + cv::Point(0, 250), 0.7,
         {30, 30, 30}, 2);
    for (int line = 0; line < 2; ++line) {
      text(page, "Some words of the article go here, line " + std::to_string(line + 1),
           at + cv::Point(0, 278 + 22 * line), 0.5, {120, 120, 120});
    }
  }
  paste(page, crop_to(screenshot, {940, 330}, 0.5, 0.5 + 0.1 * (index % 3)), {40, 1130});
  for (int line = 0; line < 6; ++line) {
    text(page, "Paragraph text of the page continues here with more words " + std::to_string(line),
         {40, 1500 + 28 * line}, 0.6, {80, 80, 80});
  }
  return page;
}

struct Placement {
  const char* creative;
  double scale;
  const char* treatment;
  cv::Point at;
};

struct PagePlan {
  std::vector<Placement> ads;
};

}  // namespace

bool ad_pictures_available() {
  for (const char* name : AD_PHOTOS) {
    if (!fs::exists(PHOTO_DIR / name)) return false;
  }
  return fs::exists(SCREENSHOT_DIR / "youtube-stream-analytics.png") &&
         fs::exists(ICON_DIR / "libreoffice-startcenter.png");
}

cv::Mat shown_creative(const cv::Mat& creative, double scale, const std::string& treatment,
                       const cv::Mat& background) {
  cv::Mat source = creative;
  if (treatment == "JPEG") {
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", creative, bytes, {cv::IMWRITE_JPEG_QUALITY, 70});
    source = cv::imdecode(bytes, cv::IMREAD_COLOR);
  }
  const cv::Size size(cvRound(creative.cols * scale), cvRound(creative.rows * scale));
  cv::Mat shown;
  cv::resize(source, shown, size, 0, 0, cv::INTER_AREA);
  if (treatment == "둥근 모서리") {
    const int r = 16;
    cv::Mat mask(size, CV_8U, cv::Scalar(0));
    cv::rectangle(mask, cv::Rect(r, 0, size.width - 2 * r, size.height), 255, cv::FILLED);
    cv::rectangle(mask, cv::Rect(0, r, size.width, size.height - 2 * r), 255, cv::FILLED);
    for (const cv::Point c :
         {cv::Point(r, r), cv::Point(size.width - r - 1, r), cv::Point(r, size.height - r - 1),
          cv::Point(size.width - r - 1, size.height - r - 1)}) {
      cv::circle(mask, c, r, 255, cv::FILLED, cv::LINE_8);
    }
    cv::Mat out = background.clone();
    shown.copyTo(out, mask);
    shown = out;
  } else if (treatment == "불투명도 0.85") {
    cv::addWeighted(shown, 0.85, background, 0.15, 0.0, shown);
  }
  return shown;
}

AdSet make_ad_set() {
  std::vector<cv::Mat> ad_photos;
  for (const char* name : AD_PHOTOS) ad_photos.push_back(photo(name));
  std::vector<cv::Mat> page_photos;
  for (const char* name : PAGE_PHOTOS) page_photos.push_back(photo(name));
  const cv::Mat analytics = load(SCREENSHOT_DIR / "youtube-stream-analytics.png", cv::IMREAD_COLOR);
  const cv::Mat title =
      load(SCREENSHOT_DIR / "youtube-stream-title-description.png", cv::IMREAD_COLOR);

  AdSet set;
  const auto add = [&](const char* name, cv::Mat image) {
    set.creatives.push_back(TargetImage{name, std::move(image)});
  };
  add("band_a.png", band_creative(ad_photos[0], "Cameras -30%"));
  add("band_b.png", band_creative(ad_photos[1], "Garden week"));
  add("band_c.png", band_creative(ad_photos[2], "New lenses"));
  add("leader_a.png",
      leader_creative(ad_photos[3], "Fresh fruit every morning", "libreoffice-calc.png"));
  add("leader_b.png",
      leader_creative(ad_photos[4], "Wine club: first box free", "libreoffice-impress.png"));
  add("sky.png", sky_creative(ad_photos[5]));
  add("app.png", app_creative(analytics));
  add("square.png", crop_to(ad_photos[6], {250, 250}, 0.5, 0.5));
  add("strip_a.png", strip_creative(ad_photos[7], "Travel deals to Jeju"));
  add("strip_b.png", strip_creative(ad_photos[8], "Weekend in Busan"));
  add("photo_wide.png", crop_to(ad_photos[2], {300, 200}, 0.3, 0.6, 1.8));
  add("shot.png", crop_to(title, {400, 160}, 0.35, 0.5, 1.5));

  const cv::Point side(1030, 420);
  const cv::Point lower(1030, 900);
  const cv::Point main(60, 1480);
  const std::vector<PagePlan> plans{
      {{{"band_a.png", 1.0, "", side}, {"leader_a.png", 0.75, "", main}}},
      {{{"band_b.png", 0.85, "둥근 모서리", side}, {"sky.png", 0.65, "", lower}}},
      {{{"leader_b.png", 0.95, "JPEG", main}, {"app.png", 1.0, "불투명도 0.85", side}}},
      {{{"band_c.png", 0.75, "", side}, {"strip_a.png", 0.85, "", lower}}},
      {{{"square.png", 0.9625, "둥근 모서리", side}, {"strip_b.png", 0.75, "", lower}}},
      {{{"photo_wide.png", 0.65, "JPEG", side}, {"band_a.png", 0.95, "불투명도 0.85", lower}}},
      {{{"strip_a.png", 0.75, "", side}, {"leader_a.png", 0.6, "", main}}},
      {{}},
      {{{"sky.png", 0.85, "JPEG", side}, {"shot.png", 0.75, "", main}}},
      {{{"app.png", 0.75, "", side},
        {"band_b.png", 0.65, "JPEG", lower},
        {"shot.png", 1.0, "", {560, 1480}}}},
  };
  for (std::size_t p = 0; p < plans.size(); ++p) {
    AdPage page;
    page.name = "page" + std::to_string(p + 1);
    page.screen = page_background(static_cast<int>(p), page_photos, p % 2 ? title : analytics);
    for (const Placement& ad : plans[p].ads) {
      const auto found = std::find_if(set.creatives.begin(), set.creatives.end(),
                                      [&](const TargetImage& t) { return t.name == ad.creative; });
      const std::size_t index = static_cast<std::size_t>(found - set.creatives.begin());
      const cv::Mat& image = set.creatives[index].image;
      const cv::Rect box(ad.at,
                         cv::Size(cvRound(image.cols * ad.scale), cvRound(image.rows * ad.scale)));
      const cv::Mat shown = shown_creative(image, ad.scale, ad.treatment, page.screen(box));
      paste(page.screen, shown, ad.at);
      page.shown.push_back({index, ad.scale, box, ad.treatment});
    }
    set.pages.push_back(std::move(page));
  }
  return set;
}

}  // namespace vantrel::test
