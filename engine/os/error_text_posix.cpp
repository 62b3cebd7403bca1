#include "os/error_text.h"

namespace vantrel {

std::string describe_error(const std::error_code& error) { return describe_portable_error(error); }

std::string describe_system_error(int code) { return describe_errno(code); }

}  // namespace vantrel
