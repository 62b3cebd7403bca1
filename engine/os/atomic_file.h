#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace vantrel {

// The one way a file is written safely: the writer fills a part file beside the target
// ("<path>.part"), and commit() renames it over the target, so that a reader never sees half
// a file. Until then the target stays as it was; an AtomicFile that was not committed removes
// its part file when it goes away. Move-only; nothing is touched on construction.
class AtomicFile {
 public:
  // What the part file's name adds to the target's. Names must leave room for it.
  static constexpr std::string_view PART_SUFFIX = ".part";

  explicit AtomicFile(std::filesystem::path path);
  ~AtomicFile();
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Where the writer writes.
  const std::filesystem::path& part_path() const { return part_; }

  // Renames the part file over the target. On failure the part file is removed and the
  // error returned; the target is then unchanged. Either way the AtomicFile is done.
  std::error_code commit() noexcept;

 private:
  void discard() noexcept;

  std::filesystem::path path_;
  std::filesystem::path part_;
  bool pending_ = true;
};

}  // namespace vantrel
