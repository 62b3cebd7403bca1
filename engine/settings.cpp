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

const Paths& app_paths() {
  static const Paths paths = Paths::under(get_base_dir());
  return paths;
}

}  // namespace vantrel
