#include "lib/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/os_error.hpp"

namespace qmr {
namespace {

constexpr std::string_view kFileName = "desktop-settings.json";
// The file holds about a hundred bytes; anything larger than this is not a settings file.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Owns one open file descriptor.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Closes now: a write error may show only here (network file systems), so it counts.
    Result<void> close() {
        if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
            return fail(os_error_text(errno));
        }
        return {};
    }

  private:
    int fd_;
};

// The whole file, when it is a regular file of at most kMaxFileBytes. It is opened without
// blocking, so a FIFO or a device at the path cannot stall the start, and read with a bound, so
// a link to an endless device cannot fill memory.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > kMaxFileBytes) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    while (text.size() <= kMaxFileBytes) {  // the file may grow while it is read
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

// Creates a directory and its missing ancestors; directories already there are fine.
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

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (written == 0) return fail(os_error_text(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Replaces the file's content as one step: the text goes into a fresh file beside it, which is
// then renamed over it, so a failed or interrupted write never leaves the old file cut short.
Result<void> replace_file(const std::filesystem::path& requested, std::string_view text) {
    std::filesystem::path target = requested;
    struct stat link_info {};
    if (::lstat(requested.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
        // Write through a link as an in-place write would, and keep the link.
        std::error_code ec;
        auto resolved = std::filesystem::canonical(requested, ec);
        if (!ec) target = std::move(resolved);
    }

    struct stat old_info {};
    const bool had_file = ::stat(target.c_str(), &old_info) == 0;
    if (had_file && S_ISDIR(old_info.st_mode)) return fail(os_error_text(EISDIR));

    static std::atomic<unsigned> counter{0};
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string name = ".";
        name.append(target.filename().string());
        name.append(".tmp-").append(std::to_string(::getpid()));
        name.append("-").append(std::to_string(counter.fetch_add(1)));
        temporary = target;
        temporary.replace_filename(name);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
    }
    if (fd < 0) return fail(os_error_text(EEXIST));

    auto abandon = [&](int code) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return fail(os_error_text(code));
    };
    if (had_file && ::fchmod(fd, old_info.st_mode & 07777) != 0) return abandon(errno);
    if (auto written = write_all(fd, text); !written) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return written;
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR) return abandon(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return abandon(errno);
    return {};
}

}  // namespace

Result<std::filesystem::path> settings_path(const shell::AppHandle& app) {
    auto directory = app.config_dir();
    if (!directory) return fail(std::move(directory.error()));
    return *directory / kFileName;
}

Result<void> write_settings(const shell::AppHandle& app, const DesktopSettings& settings) {
    const auto path = settings_path(app);
    if (!path) return fail(path.error());
    if (auto made = make_directories(path->parent_path()); !made) return made;
    return replace_file(*path, settings_to_pretty_json(settings));
}

DesktopSettings read_settings(const shell::AppHandle& app) {
    const auto path = settings_path(app);
    if (!path) return {};
    const auto text = read_small_regular_file(*path);
    if (!text) return {};
    return settings_from_json(std::string_view(*text)).value_or(DesktopSettings{});
}

}  // namespace qmr
