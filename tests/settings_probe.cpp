// Prints the four working paths, one per line, as UTF-8.
#include <iostream>

#include "engine/settings.h"
#include "os/fs_util.h"

int main() {
  using namespace vantrel;
  std::cout << path_to_utf8(BASE_DIR) << '\n'
            << path_to_utf8(CONFIG_FILE) << '\n'
            << path_to_utf8(TARGET_DIR) << '\n'
            << path_to_utf8(SAVE_DIR) << '\n';
}
