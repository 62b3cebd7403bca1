// Prints the four working paths, one per line, as UTF-8.
#include <iostream>

#include "engine/settings.h"
#include "os/fs_util.h"

int main() {
  using namespace vantrel;
  const Paths& paths = app_paths();
  std::cout << path_to_utf8(paths.base_dir) << '\n'
            << path_to_utf8(paths.config_file) << '\n'
            << path_to_utf8(paths.target_dir) << '\n'
            << path_to_utf8(paths.save_dir) << '\n';
}
