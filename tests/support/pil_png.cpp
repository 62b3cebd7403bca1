#include "support/pil_png.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "os/fs_util.h"
#include "support/temp_dir.h"

namespace vantrel::test {

namespace {

// Prints "pixels same|different", then "text <keyword hex> <value hex>" per note.
constexpr const char* kScript = R"(import sys
from PIL import Image
a = Image.open(sys.argv[1]); a.load()
b = Image.open(sys.argv[2]); b.load()
same = a.mode == b.mode and a.size == b.size and a.tobytes() == b.tobytes()
print("pixels", "same" if same else "different")
for key, value in a.text.items():
    print("text", key.encode().hex(), value.encode().hex() or "-")
)";

std::string from_hex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string quoted(const std::filesystem::path& path) { return "'" + path_to_utf8(path) + "'"; }

}  // namespace

PilPng read_png_with_pil(const std::filesystem::path& png, const std::filesystem::path& reference) {
  TempDir dir("vantrel-pil");
  std::ofstream(dir / "read_png.py") << kScript;
  // Debian's own interpreter, which python3-pil serves, even when another python3 comes first
  // on the PATH.
  const std::string python =
      std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string command = python + " " + quoted(dir / "read_png.py") + " " + quoted(png) + " " +
                              quoted(reference) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start python3");
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  if (pclose(pipe) != 0)
    throw std::runtime_error("PIL cannot read " + path_to_utf8(png) + ": " + output);

  PilPng result;
  std::istringstream lines(output);
  for (std::string kind; lines >> kind;) {
    if (kind == "pixels") {
      std::string verdict;
      lines >> verdict;
      result.same_pixels = verdict == "same";
    } else if (kind == "text") {
      std::string key;
      std::string value;
      lines >> key >> value;
      result.text[from_hex(key)] = from_hex(value);
    } else {
      throw std::runtime_error("unexpected output from PIL: " + output);
    }
  }
  return result;
}

}  // namespace vantrel::test
