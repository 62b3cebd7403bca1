#pragma once

#include <cstddef>

// Settings of is_image_match for tests and benchmarks; the program leaves them alone.
namespace vantrel {

// Caps the threads of every later search at `workers`; 0 lifts the cap (as many as the
// machine's logical cores and the matcher's memory budget allow).
void limit_matcher_workers(std::size_t workers);

// Whether later searches use the plain loops and transforms even where the processor has
// AVX2 and FMA; returns the name of the kernels now in use ("plain" or "AVX2").
const char* use_plain_matcher_kernels(bool plain);

}  // namespace vantrel
