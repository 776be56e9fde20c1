#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"
#include "common/os_error.hpp"
#include "shell/core.hpp"
#include "shell/services/detail.hpp"
#include "shell/services/services.hpp"

namespace qmr::shell::services {

struct LoginStart::Impl {
    std::vector<std::string> args;
    std::string product_name;

    // "~/.config/autostart" from the home directory: the desktop reads autostart entries there
    // whatever XDG_CONFIG_HOME says.
    Result<std::filesystem::path> directory() const {
        auto home = detail::home_directory();
        if (!home) return fail(home.error());
        return *home / ".config" / "autostart";
    }
    Result<std::filesystem::path> entry() const {
        auto dir = directory();
        if (!dir) return fail(dir.error());
        return *dir / (product_name + ".desktop");
    }
};

LoginStart::LoginStart(std::vector<std::string> args) : impl_(std::make_unique<Impl>()) {
    impl_->args = std::move(args);
}
LoginStart::~LoginStart() = default;

Result<void> LoginStart::initialise(AppHandle& app) {
    impl_->product_name = app.context().package_identity.product_name;
    return {};
}

Result<bool> LoginStart::is_enabled() const {
    auto file = impl_->entry();
    if (!file) return fail(file.error());
    // Only a regular file is an entry the desktop can read; anything else, like a file that
    // cannot be examined, counts as absent.
    struct stat info {};
    return ::stat(file->c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Result<void> LoginStart::enable() const {
    auto dir = impl_->directory();
    if (!dir) return fail(dir.error());
    auto program = detail::program_path();
    if (!program) return fail(program.error());
    // A fresh account may have no ~/.config yet: its XDG_CONFIG_HOME can be elsewhere. Something
    // else at the directory's path fails the open below, with the system's word for it.
    struct stat info {};
    if (::stat(dir->c_str(), &info) != 0) {
        if (auto made = make_directories(*dir); !made) return made;
    }
    auto file = open_regular_file_for_writing(*dir / (impl_->product_name + ".desktop"), O_CREAT);
    if (!file) return fail(std::move(file.error()));
    return overwrite(std::move(*file),
                     detail::autostart_entry(impl_->product_name, *program, impl_->args));
}

Result<void> LoginStart::disable() const {
    auto file = impl_->entry();
    if (!file) return fail(file.error());
    if (::unlink(file->c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    return {};
}

}  // namespace qmr::shell::services
