#pragma once

#include <cstdlib>

#include <QGuiApplication>

// LeakSanitizer: the desktop libraries under Qt (D-Bus, fontconfig) keep caches for the life of
// the process that they never free; those are not leaks of ours. (Each report test program
// includes this header from its one source file.)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libfontconfig.so\n";
}

namespace vantrel::test {

// The painter needs a QGuiApplication for its fonts: off screen without a display on Linux,
// the system's own platform on Windows (under Wine, on the display the test is given).
inline void ensure_gui() {
  static int argc = 1;
  static char name[] = "report_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
#ifndef _WIN32
    const auto unset = [](const char* variable) {
      const char* value = std::getenv(variable);
      return value == nullptr || *value == '\0';
    };
    if (unset("QT_QPA_PLATFORM") && unset("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    return new QGuiApplication(argc, argv);
  }();
  (void)app;
}

}  // namespace vantrel::test
