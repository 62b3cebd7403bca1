/*
 * Turns error numbers into Korean text by searching a fixed table, with the bare number as the
 * last resort. describe_portable_error reduces an error code to an errno value where it can and
 * hands that to describe_errno. The Hangul test lets a caller tell whether a text is already
 * Korean.
 */
#include "os/error_text.h"

#include <cerrno>
#include <string_view>

#include "formats/utf8_text.h"

namespace vantrel {

// The errno values that files, folders, processes and pipes of this program can meet. The
// C library's own texts are English on every system the program runs on.
std::string describe_errno(int err) {
  struct Reason {
    std::errc code;
    std::string_view text;
  };
  // Two std::errc names may share one number on a platform, as not_supported and
  // operation_not_supported do on Linux. A table allows that where switch labels would not; the
  // first match wins, so such rows should carry the same text.
  static constexpr Reason REASONS[] = {
      {std::errc::no_such_file_or_directory, "파일이나 폴더가 없습니다"},
      {std::errc::permission_denied, "접근 권한이 없습니다"},
      {std::errc::operation_not_permitted, "허용되지 않은 작업입니다"},
      {std::errc::file_exists, "같은 이름의 파일이나 폴더가 이미 있습니다"},
      {std::errc::not_a_directory, "경로의 중간에 폴더가 아닌 파일이 있습니다"},
      {std::errc::is_a_directory, "파일이 아니라 폴더입니다"},
      {std::errc::directory_not_empty, "폴더가 비어 있지 않습니다"},
      {std::errc::no_space_on_device, "디스크 공간이 부족합니다"},
      {std::errc::read_only_file_system, "읽기 전용 디스크입니다"},
      {std::errc::file_too_large, "파일이 너무 큽니다"},
      {std::errc::filename_too_long, "경로가 너무 깁니다"},
      {std::errc::too_many_symbolic_link_levels, "바로 가기 연결이 너무 깊게 이어집니다"},
      {std::errc::cross_device_link, "다른 디스크로는 옮길 수 없습니다"},
      {std::errc::device_or_resource_busy, "다른 프로그램이 사용 중입니다"},
      {std::errc::text_file_busy, "다른 프로그램이 사용 중입니다"},
      {std::errc::too_many_files_open, "열린 파일이 너무 많습니다"},
      {std::errc::too_many_files_open_in_system, "시스템에 열린 파일이 너무 많습니다"},
      {std::errc::not_enough_memory, "메모리가 부족합니다"},
      {std::errc::resource_unavailable_try_again, "시스템 자원이 일시적으로 부족합니다"},
      {std::errc::io_error, "디스크 입출력 오류가 발생했습니다"},
      {std::errc::invalid_argument, "잘못된 값이 전달되었습니다"},
      {std::errc::bad_file_descriptor, "이미 닫힌 파일이나 파이프입니다"},
      {std::errc::broken_pipe, "상대 프로그램이 파이프를 닫았습니다"},
      {std::errc::interrupted, "작업이 신호로 중단되었습니다"},
      {std::errc::no_such_process, "프로세스가 없습니다"},
      {std::errc::no_child_process, "자식 프로세스가 없습니다"},
      {std::errc::executable_format_error, "실행할 수 있는 파일 형식이 아닙니다"},
      {std::errc::argument_list_too_long, "명령줄이 너무 깁니다"},
      {std::errc::timed_out, "시간이 초과되었습니다"},
      {std::errc::connection_refused, "연결이 거부되었습니다"},
      {std::errc::connection_reset, "연결이 끊어졌습니다"},
      {std::errc::not_supported, "지원하지 않는 작업입니다"},
      {std::errc::operation_not_supported, "지원하지 않는 작업입니다"},
      {std::errc::function_not_supported, "지원하지 않는 작업입니다"},
      {std::errc::resource_deadlock_would_occur, "교착 상태가 생길 수 있어 멈췄습니다"},
  };
  for (const Reason& reason : REASONS) {
    if (static_cast<int>(reason.code) == err) return std::string(reason.text);
  }
  return "시스템 오류 코드 " + std::to_string(err);
}

std::string describe_portable_error(const std::error_code& error) {
  // System codes are read as errno values, which holds on POSIX only. The Windows describe_error
  // therefore takes out the system category before it calls this.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return describe_errno(error.value());
  }
  // Other categories may map their codes to a generic condition. One that does not keeps its own
  // category here, and its number is shown instead.
  const std::error_condition condition = error.default_error_condition();
  if (condition.category() == std::generic_category()) return describe_errno(condition.value());
  return "오류 코드 " + std::to_string(error.value());
}

bool has_hangul(const std::string& text) {
  // The Hangul syllables, U+AC00 to U+D7A3.
  for (std::size_t at = 0; at < text.size();) {
    const char32_t code = utf8::decode(text, at);
    // Only whole syllables count: "가" (U+AC00) does, a lone jamo such as U+1100 does not.
    if (code >= 0xAC00 && code <= 0xD7A3) return true;
  }
  return false;
}

}  // namespace vantrel
