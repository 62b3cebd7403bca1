#pragma once

#include <exception>
#include <functional>
#include <string>

#include "engine/failure_text.h"

namespace vantrel::test {

// The text of whatever `fail` throws, as the failure boundary words it for the operator;
// "(nothing thrown)" when it returns.
inline std::string worded(const std::function<void()>& fail) {
  try {
    fail();
  } catch (const std::exception& e) {
    return describe_failure(e);
  } catch (...) {
    return "알 수 없는 오류";
  }
  return "(nothing thrown)";
}

}  // namespace vantrel::test
