/*
 * Test helpers for the library tests. `TempConfigHome` gives each test its own configuration root
 * through XDG_CONFIG_HOME and puts the environment back afterwards. `test_context` and `TestApp`
 * build a headless application with an `AppState`, and `TestApp` uses `kTestIdentifier` by
 * default. Because `app_dir()` uses the same identifier, the settings file of a default `TestApp`
 * lands under the temporary root. `read_text` and `write_text` move raw bytes to and from files.
 */
#pragma once
// Test support: a private configuration home and an application without a display.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "context/context.hpp"
#include "lib/app_state.hpp"
#include "shell/headless.hpp"

namespace qmr::testing {

inline constexpr const char* kTestIdentifier = "com.example.qmr-test";

// A temporary directory set as XDG_CONFIG_HOME for the lifetime of the object.
class TempConfigHome {
  public:
    // `mkdtemp` rewrites the XXXXXX in place in the string's buffer, so `root_` receives the name
    // that was actually created. On failure the test is marked failed but goes on with the
    // unmodified pattern.
    TempConfigHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qmr-lib-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
        // Any earlier value is saved so the destructor can restore it rather than unset the
        // variable.
        if (const char* old = ::getenv("XDG_CONFIG_HOME")) previous_ = old;
        ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    }
    ~TempConfigHome() {
        if (previous_) {
            ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        // Owner permissions are added back to the root and the app directory before removal, so a
        // directory whose write or search bit was cleared can still be emptied. Errors go into
        // `ec` and are dropped, so the destructor never throws.
        std::error_code ec;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        if (std::filesystem::exists(app_dir(), ec)) {
            std::filesystem::permissions(app_dir(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(root_, ec);
    }
    // Copies are deleted because two objects would each restore the variable and delete the same
    // directory.
    TempConfigHome(const TempConfigHome&) = delete;
    TempConfigHome& operator=(const TempConfigHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path app_dir() const { return root_ / kTestIdentifier; }
    std::filesystem::path settings_file() const { return app_dir() / "desktop-settings.json"; }

  private:
    std::filesystem::path root_;
    std::optional<std::string> previous_;
};

// The context of a test application: the given identifier and version 1.0.1.
inline context::ApplicationContext test_context(std::string identifier = kTestIdentifier) {
    context::ApplicationContext app_context;
    app_context.configuration.app_identifier = std::move(identifier);
    // Version 1.0.1 is the version string that the state reply reports in the command tests.
    app_context.package_identity.version = context::Version{1, 0, 1, "", ""};
    return app_context;
}

// An application with AppState and that context; no display, no loop.
class TestApp : public shell::HeadlessApp {
  public:
    explicit TestApp(std::string identifier = kTestIdentifier)
        : TestApp(test_context(std::move(identifier))) {}
    explicit TestApp(context::ApplicationContext app_context)
        : shell::HeadlessApp(std::move(app_context)) {
        // Registers an `AppState` so that `state<AppState>()` on the app's handle can find it.
        manage(std::make_shared<AppState>());
    }
};

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    // Missing parent directories are created first, and an existing file is truncated.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace qmr::testing
