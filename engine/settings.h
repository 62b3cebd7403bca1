#pragma once

#include <filesystem>

namespace vantrel {

// Compiled-in settings.
inline constexpr int CHECK_INTERVAL = 5;             // seconds between two passes
inline constexpr double SIMILARITY_THRESHOLD = 0.6;  // detection needs a score strictly above this
inline constexpr int VIEWPORT_WIDTH = 1370;          // browser viewport and largest evidence width
inline constexpr int VIEWPORT_HEIGHT = 970;          // browser viewport and largest evidence height

// The folder that holds the running executable, from the operating system's record of it
// (never the working directory or argv[0]). Called once, to form app_paths().
std::filesystem::path get_base_dir();

// The base folder and the three working paths under it. The program uses app_paths(); tests
// build their own under a temporary folder so that they never touch the executable's folder.
struct Paths {
  std::filesystem::path base_dir;     // the base folder
  std::filesystem::path config_file;  // base_dir / "sites.xlsx", the site list
  std::filesystem::path target_dir;   // base_dir / "targets", the target pictures
  std::filesystem::path save_dir;     // base_dir / "captures", the run's output

  static Paths under(const std::filesystem::path& base_dir);
};

// The program's working paths, under get_base_dir(): formed once, at the first call (the
// program's entry makes it before the window is built), and never changed.
const Paths& app_paths();

}  // namespace vantrel
