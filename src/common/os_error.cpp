/*
 * Turns errno values into the text users see, and writes a whole buffer to a descriptor, looping
 * over short writes and retrying interrupted ones.
 */
#include "common/os_error.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qmr {

std::string os_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // A write that accepts zero bytes would make the loop spin forever, so it is reported as
        // an I/O error.
        if (written == 0) return fail(os_error_text(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace qmr
