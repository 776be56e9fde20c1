#include "lib/settings_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/files.hpp"
#include "common/os_error.hpp"

namespace qmr {
namespace {

constexpr std::string_view kFileName = "desktop-settings.json";
// The file holds about a hundred bytes; anything larger than this is not a settings file.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Our temporary files beside the target are named "." + its name + ".tmp-" + pid + "-" + n.
std::string temporary_prefix(const std::filesystem::path& target) {
    std::string prefix = ".";  // appended, not "." + string: GCC 12 warns wrongly on that form
    prefix += target.filename().string();
    return prefix + ".tmp-";
}

std::filesystem::path fresh_temporary_name(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    return target.parent_path() / (temporary_prefix(target) + std::to_string(::getpid()) + "-" +
                                   std::to_string(counter.fetch_add(1)));
}

// Removes the temporary files that interrupted earlier writes left beside the target: those
// whose writing process has ended, and this process's own (it writes one file at a time).
void remove_stale_temporaries(const std::filesystem::path& target) {
    const std::string prefix = temporary_prefix(target);
    // Error codes throughout: a directory that fails to read part-way ends the clean-up, no more.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(target.parent_path(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        pid_t pid = 0;
        const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (parsed != std::errc{} || pid <= 0 || end == rest.data() + rest.size() || *end != '-') {
            continue;
        }
        if (pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH)) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

// A file being written beside the target: unnamed until it is linked in (so an interrupted
// write leaves nothing behind), or named where the file system has no unnamed files.
struct Temporary {
    FileDescriptor fd;
    std::filesystem::path name;  // empty while unnamed
};

std::expected<Temporary, int> create_temporary(const std::filesystem::path& target) {
    FileDescriptor unnamed(
        ::open(target.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (unnamed) return Temporary{std::move(unnamed), {}};
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(errno);
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto name = fresh_temporary_name(target);
        FileDescriptor named(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (named) return Temporary{std::move(named), std::move(name)};
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

// Gives the unnamed file a fresh temporary name: a link cannot replace the target, the rename
// that follows does, in one step.
Result<std::filesystem::path> link_temporary(int fd, const std::filesystem::path& target) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto name = fresh_temporary_name(target);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return name;
        }
        if (errno != EEXIST) return fail(os_error_text(errno));
    }
    return fail(os_error_text(EEXIST));
}

bool directory_refuses_new_files(int code) {
    return code == EACCES || code == EPERM || code == EROFS;
}

// Replaces the file's content with the text as an in-place write would, but in one step where it
// can: the text goes into a fresh file beside it, which is made durable and then takes its place
// (the directory made durable after), so a failed or interrupted write never leaves the file cut
// short, not even after a power loss. Only a regular file that this user may write is replaced,
// and only where the fresh file can be all that the old one was: a file with other names (hard
// links) or another owner or group, or in a directory that takes no new file, is overwritten in
// place instead, which holds the old or the new text at every moment too.
Result<void> replace_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path target = path;
    std::optional<FileDescriptor> existing;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 || errno != ENOENT) {
        // Through links, a dangling one getting its file; opening for writing is also what
        // tells whether this user may write it.
        auto file = open_regular_file_for_writing(path, O_CREAT);
        if (!file) return fail(std::move(file.error()));
        if (::fstat(file->get(), &info) != 0) return fail(os_error_text(errno));
        if (info.st_nlink > 1 || info.st_uid != ::geteuid() || info.st_gid != ::getegid()) {
            return overwrite(std::move(*file), text);
        }
        std::error_code ec;
        target = std::filesystem::canonical(path, ec);
        if (ec) return fail(os_error_text(ec.value()));
        existing.emplace(std::move(*file));
    }

    remove_stale_temporaries(target);
    auto temporary = create_temporary(target);
    if (!temporary) {
        if (existing && directory_refuses_new_files(temporary.error())) {
            return overwrite(std::move(*existing), text);
        }
        return fail(os_error_text(temporary.error()));
    }
    auto discard = [&](Result<void> failure) {
        if (!temporary->name.empty()) ::unlink(temporary->name.c_str());
        return failure;
    };
    if (existing && ::fchmod(temporary->fd.get(), info.st_mode & 07777) != 0) {
        return discard(fail(os_error_text(errno)));
    }
    if (auto written = write_durably(temporary->fd.get(), text); !written) {
        return discard(written);
    }
    if (temporary->name.empty()) {
        auto linked = link_temporary(temporary->fd.get(), target);
        if (!linked) return fail(std::move(linked.error()));
        temporary->name = std::move(*linked);
    }
    if (auto closed = temporary->fd.close(); !closed) return discard(closed);
    if (::rename(temporary->name.c_str(), target.c_str()) != 0) {
        return discard(fail(os_error_text(errno)));
    }
    sync_directory(target.parent_path());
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
    const auto text = read_regular_file(*path, kMaxFileBytes);
    if (!text) return {};
    return settings_from_json(std::string_view(*text)).value_or(DesktopSettings{});
}

}  // namespace qmr
