// Placeholder until the unit is written, so that everything links. Delete this file when
// the real implementation lands.
#include <stdexcept>
#include <string>

#include "engine/capture_run.h"

namespace vantrel {

void run_capture(const LogFn&, const StopEvent&, const StatusFn&, const ProgressFn&) { throw std::logic_error("run_capture: not built yet"); }

}  // namespace vantrel
