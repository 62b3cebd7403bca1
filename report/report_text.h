#pragma once

#include <filesystem>
#include <string>

#include <QFont>
#include <QImage>
#include <QPaintDevice>
#include <QString>
#include <opencv2/core.hpp>

// Small helpers that the tear sheet and the report share: texts, paths, fonts and pictures
// between the engine's types and Qt's.
namespace vantrel::report_detail {

QString qs(const std::string& utf8);
QString qpath(const std::filesystem::path& path);

// A font with Hangul at `pixels` pixels: Malgun Gothic on Windows, Noto Sans CJK KR or
// NanumGothic on Debian, whichever is installed first.
QFont text_font(int pixels, bool bold = false);
// A fixed-width font for hash values.
QFont mono_font(int pixels);

// `text` as it fits `width` pixels in `font` on `device`: whole when it fits, else cut in the
// middle with an ellipsis; never empty when `text` is not.
QString fitted_text(const QString& text, const QFont& font, QPaintDevice* device, int width);

// A copy of `image` (8-bit BGR, BGRA or grey) as a QImage.
QImage to_qimage(const cv::Mat& image);

}  // namespace vantrel::report_detail
