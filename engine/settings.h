#pragma once

#include <filesystem>

namespace vantrel {

// Compiled-in settings.
inline constexpr int CHECK_INTERVAL = 5;             // seconds between two passes
inline constexpr double SIMILARITY_THRESHOLD = 0.6;  // detection needs a score strictly above this
inline constexpr int VIEWPORT_WIDTH = 1370;          // browser viewport and largest evidence width
inline constexpr int VIEWPORT_HEIGHT = 970;          // browser viewport and largest evidence height

// The folder that holds the running executable, from the operating system's record of it
// (never the working directory or argv[0]). Called once, to set BASE_DIR.
std::filesystem::path get_base_dir();

// The working paths, fixed during static initialisation, before main() runs.
extern const std::filesystem::path BASE_DIR;     // the base folder
extern const std::filesystem::path CONFIG_FILE;  // BASE_DIR / "sites.xlsx"
extern const std::filesystem::path TARGET_DIR;   // BASE_DIR / "targets"
extern const std::filesystem::path SAVE_DIR;     // BASE_DIR / "captures"

// The three working paths under one base folder. The program uses app_paths(); tests build
// their own under a temporary folder so that they never touch the executable's folder.
struct Paths {
  std::filesystem::path base_dir;
  std::filesystem::path config_file;
  std::filesystem::path target_dir;
  std::filesystem::path save_dir;

  static Paths under(const std::filesystem::path& base_dir);
};

// BASE_DIR, CONFIG_FILE, TARGET_DIR and SAVE_DIR as one record.
const Paths& app_paths();

}  // namespace vantrel
