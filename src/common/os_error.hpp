#pragma once
#include <string>

namespace qmr {

// The system's description of an errno value followed by " (os error N)", the text users see
// for a failed system call.
std::string os_error_text(int code);

}  // namespace qmr
