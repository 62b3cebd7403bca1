#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace vantrel::test {

// A PNG file as Python's PIL reads it: an independent decoder that checks the CRC of every
// chunk it reads.
struct PilPng {
  std::map<std::string, std::string> text;  // tEXt, zTXt and iTXt notes, UTF-8
  bool same_pixels = false;                 // mode, size and pixels equal those of `reference`
};

// Reads `png` and `reference` with PIL (Debian's /usr/bin/python3 and python3-pil). Throws
// std::runtime_error with PIL's complaint when either cannot be read. On Windows, which has no
// PIL, a chunk reader of the tests' own checks every CRC and decodes the notes as PIL does.
PilPng read_png_with_pil(const std::filesystem::path& png, const std::filesystem::path& reference);

}  // namespace vantrel::test
