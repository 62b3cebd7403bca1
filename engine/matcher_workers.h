#pragma once

#include <cstddef>

namespace vantrel {

// Caps the threads of every later is_image_match at `workers`; 0 lifts the cap (as many as
// the machine's logical cores and the matcher's memory budget allow). For benchmarks.
void limit_matcher_workers(std::size_t workers);

}  // namespace vantrel
