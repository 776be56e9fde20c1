#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/os_error.hpp"

namespace qmr {
namespace {

int not_regular_error(mode_t mode) {
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> FileDescriptor::close() {
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return fail(os_error_text(errno));
    return {};
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    while (text.size() <= max_bytes) {  // the file may grow while it is read
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return std::nullopt;
}

Result<FileDescriptor> open_regular_file_for_writing(const std::filesystem::path& path, int flags) {
    // Looked at before it is opened: opening a device can itself act (a watchdog, a tape).
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return fail(os_error_text(not_regular_error(info.st_mode)));
    }
    FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, 0666));
    if (!fd) return fail(os_error_text(errno));
    if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail(os_error_text(not_regular_error(info.st_mode)));
    return fd;
}

Result<void> overwrite(FileDescriptor file, std::string_view text) {
    if (::ftruncate(file.get(), 0) != 0) return fail(os_error_text(errno));
    if (auto written = write_all(file.get(), text); !written) return written;
    return file.close();
}

}  // namespace qmr
