#include "common/files.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/os_error.hpp"

namespace qmr {
namespace {

int not_regular_error(mode_t mode) {
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}

// Newlines written at a time where a shorter text is padded to the old length.
constexpr std::size_t kPaddingChunk = 64 * 1024;
// The old content of a file overwritten in place is kept, to be put back after a failed write,
// up to this size.
constexpr std::uintmax_t kRestorableBytes = 1024 * 1024;

// Writes all of `bytes` at `offset`, going on after short writes.
Result<void> write_at(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (written == 0) return fail(os_error_text(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
    return {};
}

// `text` followed by newlines up to `length` bytes, from the start of the file; one write where
// the padding is not larger than a chunk.
Result<void> write_padded(int fd, std::string_view text, std::uintmax_t length) {
    std::string first(text);
    first.resize(
        static_cast<std::size_t>(std::min<std::uintmax_t>(length, text.size() + kPaddingChunk)),
        '\n');
    if (auto written = write_at(fd, first, 0); !written) return written;
    const std::string newlines(kPaddingChunk, '\n');
    for (std::uintmax_t at = first.size(); at < length;) {
        const auto part =
            static_cast<std::size_t>(std::min<std::uintmax_t>(length - at, kPaddingChunk));
        if (auto written =
                write_at(fd, std::string_view(newlines).substr(0, part), static_cast<off_t>(at));
            !written) {
            return written;
        }
        at += part;
    }
    return {};
}

// The first `size` bytes of the file; nothing where it cannot be read (opened for writing only).
std::optional<std::string> read_start(int fd, std::uintmax_t size) {
    std::string text(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n =
            ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return text;
}

// Cuts the file to `size` where it can: what calls this has a better error to report, or only
// trailing newlines are left.
void cut(int fd, std::uintmax_t size) {
    [[maybe_unused]] const int ignored = ::ftruncate(fd, static_cast<off_t>(size));
}

// Past the process's file-size limit the kernel cuts a write short and then ends the process
// with SIGXFSZ: such a write is refused before any byte goes, with the kernel's own error.
Result<void> within_size_limit(std::uintmax_t size) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > limit.rlim_cur) {
        return fail(os_error_text(EFBIG));
    }
    return {};
}

}  // namespace

Result<void> make_directories(const std::filesystem::path& path) {
    if (path.empty()) return {};
    auto is_directory = [&] {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    };
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int code = errno;
    if (code != ENOENT) {
        if (is_directory()) return {};
        return fail(os_error_text(code));
    }
    const auto parent = path.parent_path();
    if (parent == path) return fail(os_error_text(code));
    if (auto made = make_directories(parent); !made) return made;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    code = errno;
    if (is_directory()) return {};
    return fail(os_error_text(code));
}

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
    const int common = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags;
    int opened = ::open(path.c_str(), O_RDWR | common, 0666);
    if (opened < 0 && errno == EACCES) opened = ::open(path.c_str(), O_WRONLY | common, 0666);
    FileDescriptor fd(opened);
    if (!fd) return fail(os_error_text(errno));
    if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail(os_error_text(not_regular_error(info.st_mode)));
    return fd;
}

Result<void> overwrite(FileDescriptor file, std::string_view text) {
    const int fd = file.get();
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(os_error_text(errno));
    const auto old_size = static_cast<std::uintmax_t>(info.st_size);
    const std::uintmax_t length = std::max<std::uintmax_t>(old_size, text.size());
    if (auto fits = within_size_limit(length); !fits) return fits;
    const auto old_text =
        old_size <= kRestorableBytes ? read_start(fd, old_size) : std::optional<std::string>();
    // Puts back what was changed, as far as it can: the error is the one that counts.
    auto give_up = [&](Result<void> failure) {
        if (old_text) (void)write_at(fd, *old_text, 0);
        if (length > old_size) cut(fd, old_size);
        return failure;
    };
    // A longer text first makes room with newlines after the old one, which still reads as it
    // did: a disk too full for it fails here, before the old text is touched.
    if (length > old_size) {
        const std::string room(static_cast<std::size_t>(length - old_size), '\n');
        if (auto grown = write_at(fd, room, static_cast<off_t>(old_size)); !grown) {
            return give_up(grown);
        }
    }
    if (auto written = write_padded(fd, text, length); !written) return give_up(written);
    if (::fsync(fd) != 0) return give_up(fail(os_error_text(errno)));
    // The new text is in place and on disk: an uncut file only keeps trailing newlines.
    if (length > text.size()) cut(fd, text.size());
    return file.close();
}

Result<void> write_durably(int fd, std::string_view text) {
    if (auto fits = within_size_limit(text.size()); !fits) return fits;
    if (auto written = write_all(fd, text); !written) return written;
    if (::fsync(fd) != 0) return fail(os_error_text(errno));
    return {};
}

void sync_directory(const std::filesystem::path& path) {
    FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory) (void)::fsync(directory.get());
}

}  // namespace qmr
