#pragma once

#include <cstddef>

namespace vantrel::test {

// The bytes this program has asked of operator new so far, all told. Counted by the
// replacement operator new of new_count.cpp, which a test program links to measure what a
// piece of work allocates.
std::size_t bytes_requested_from_new();

}  // namespace vantrel::test
