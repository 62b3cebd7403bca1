#include "engine/settings.h"

#include "os/platform.h"

namespace vantrel {

std::filesystem::path get_base_dir() {
  // parent_path() of "/app" is "/" and of "C:\\app.exe" is "C:\\": a drive root keeps its
  // separator.
  return platform::executable_path().parent_path();
}

Paths Paths::under(const std::filesystem::path& base_dir) {
  return Paths{base_dir, base_dir / "sites.xlsx", base_dir / "targets", base_dir / "captures"};
}

// Defined in this order in one file, so each is ready before the next is formed.
const std::filesystem::path BASE_DIR = get_base_dir();
const std::filesystem::path CONFIG_FILE = BASE_DIR / "sites.xlsx";
const std::filesystem::path TARGET_DIR = BASE_DIR / "targets";
const std::filesystem::path SAVE_DIR = BASE_DIR / "captures";

const Paths& app_paths() {
  static const Paths paths{BASE_DIR, CONFIG_FILE, TARGET_DIR, SAVE_DIR};
  return paths;
}

}  // namespace vantrel
