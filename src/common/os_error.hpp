#pragma once
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qmr {

// The system's description of an errno value followed by " (os error N)", the text users see
// for a failed system call.
std::string os_error_text(int code);

// Writes all of `bytes` to the descriptor, retrying writes a signal interrupted; a failure
// carries os_error_text.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace qmr
