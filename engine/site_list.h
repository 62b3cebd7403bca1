#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/log.h"

namespace vantrel {

// The active, de-duplicated site addresses of the workbook at `config_file` (sites.xlsx of
// the working paths), in row order. Never throws:
// a missing or unreadable workbook is reported through `log` and gives an empty list. An
// active row whose address holds a control character (U+0000..U+001F, U+007F..U+009F, left
// after trimming) is left out with one line through `log` that names the row.
std::vector<std::string> load_urls(const std::filesystem::path& config_file, const LogFn& log);

}  // namespace vantrel
