#pragma once
// Test support: a private configuration home and an application handle without a display.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "lib/app_state.hpp"
#include "shell/app.hpp"
#include "shell/core.hpp"

namespace qmr::testing {

inline constexpr const char* kTestIdentifier = "com.example.qmr-test";

// A temporary directory set as XDG_CONFIG_HOME for the lifetime of the object.
class TempConfigHome {
  public:
    TempConfigHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qmr-lib-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
        if (const char* old = ::getenv("XDG_CONFIG_HOME")) previous_ = old;
        ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    }
    ~TempConfigHome() {
        if (previous_) {
            ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        std::error_code ec;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        if (std::filesystem::exists(app_dir(), ec)) {
            std::filesystem::permissions(app_dir(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(root_, ec);
    }
    TempConfigHome(const TempConfigHome&) = delete;
    TempConfigHome& operator=(const TempConfigHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path app_dir() const { return root_ / kTestIdentifier; }
    std::filesystem::path settings_file() const { return app_dir() / "desktop-settings.json"; }

  private:
    std::filesystem::path root_;
    std::optional<std::string> previous_;
};

// An application core with AppState and the given identifier; no display, no loop.
inline std::shared_ptr<shell::AppCore> make_core(std::string identifier = kTestIdentifier) {
    auto core = std::make_shared<shell::AppCore>();
    core->context.configuration.app_identifier = std::move(identifier);
    core->context.package_identity.version = context::Version{1, 0, 1, "", ""};
    core->state[typeid(AppState)] = std::make_shared<AppState>();
    return core;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace qmr::testing
