#pragma once

#include <string>

namespace vantrel {

// The text form of a score in the log: "0" for zero, otherwise the shortest decimal that
// reads back as the same double; plain notation with at least one digit after the point
// from 0.0001 up ("1.0", "0.800000011920929"), exponent form below ("4.999999873689376e-05").
std::string format_similarity(double similarity);

}  // namespace vantrel
