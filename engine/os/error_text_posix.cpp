#include "os/error_text.h"

namespace vantrel {

std::string describe_errno(int err) { return std::generic_category().message(err); }

std::string describe_error(const std::error_code& error) { return error.message(); }

std::string describe_system_error(int code) { return std::system_category().message(code); }

}  // namespace vantrel
