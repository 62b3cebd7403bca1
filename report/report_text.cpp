/*
 * Turns the engine's UTF-8 strings, paths and OpenCV images into Qt's types, and supplies the
 * fonts and the shortened texts that the pages are drawn with. Each font function orders its
 * families once, at its first call, and reuses that list.
 */
#include "report/report_text.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>

namespace vantrel::report_detail {

QString qs(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QString qpath(const std::filesystem::path& path) {
  return QString::fromStdU16String(path.u16string());
}

namespace {

// Families that are not installed move to the end instead of being dropped, so the list is not
// empty even when none is found. With DejaVu Sans and NanumGothic installed, text_font gets those
// two first, then Malgun Gothic and Noto Sans CJK KR.
QStringList installed_first(std::initializer_list<const char*> families) {
  const QStringList installed = QFontDatabase::families();
  QStringList found;
  QStringList rest;
  for (const char* family : families) {
    const QString name = QString::fromUtf8(family);
    (installed.contains(name, Qt::CaseInsensitive) ? found : rest).append(name);
  }
  return found + rest;
}

}  // namespace

QFont text_font(int pixels, bool bold) {
  static const QStringList families =
      installed_first({"Malgun Gothic", "DejaVu Sans", "Noto Sans CJK KR", "NanumGothic"});
  QFont font;
  font.setFamilies(families);
  font.setPixelSize(pixels);
  font.setBold(bold);
  // A spacing other than none turns ligatures off: a ligature's glyph stands for several
  // characters, which the PDF's text layer then loses ("fi", or a digit and a full stop).
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.0 / 32);
  return font;
}

QFont mono_font(int pixels) {
  static const QStringList families =
      installed_first({"Consolas", "DejaVu Sans Mono", "Noto Sans Mono CJK KR", "Courier New"});
  QFont font;
  font.setFamilies(families);
  font.setStyleHint(QFont::Monospace);
  font.setPixelSize(pixels);
  return font;
}

QString fitted_text(const QString& text, const QFont& font, QPaintDevice* device, int width) {
  const QFontMetrics metrics(font, device);
  if (metrics.horizontalAdvance(text) <= width) return text;
  // In a width too small for even the ellipsis the result can be empty; the whole text is then
  // returned and may run past `width`.
  const QString elided = metrics.elidedText(text, Qt::ElideMiddle, width);
  return elided.isEmpty() ? text : elided;
}

QImage to_qimage(const cv::Mat& image) {
  if (image.empty() || image.depth() != CV_8U) return {};
  const auto width = image.cols;
  const auto height = image.rows;
  const auto step = static_cast<qsizetype>(image.step);
  switch (image.channels()) {
    case 1:
      // This QImage only borrows the Mat's pixels; copy() gives the result its own, so it outlives
      // `image`.
      return QImage(image.data, width, height, step, QImage::Format_Grayscale8).copy();
    case 3:
      return QImage(image.data, width, height, step, QImage::Format_BGR888).copy();
    case 4:
      // OpenCV's BGRA is Qt's ARGB32 in a little-endian machine's memory.
      return QImage(image.data, width, height, step, QImage::Format_ARGB32)
          .convertToFormat(QImage::Format_RGB32);
    default:
      return {};
  }
}

}  // namespace vantrel::report_detail
