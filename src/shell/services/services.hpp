#pragma once
// The desktop services the app registers, in this order: single instance, login start,
// notifications, deep links; plus the system opener.
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/application.hpp"

namespace qmr::shell::services {

// Owns "<identifier>.SingleInstance" on the session bus. A later launch forwards its argv and
// cwd to the owner and exits 0 inside initialise(). Without a session bus that answers within a
// few seconds, initialise() fails with the bus error's text. The callback runs on a thread of
// the bus connection, never the main thread; a launch forwarded before the application's setup
// step has run waits for it, so the windows that setup makes exist when the callback runs.
class SingleInstance : public Service {
  public:
    using Callback =
        std::function<void(AppHandle& app, std::vector<std::string> argv, std::string cwd)>;
    explicit SingleInstance(Callback callback);
    ~SingleInstance() override;
    Result<void> initialise(AppHandle& app) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The XDG autostart entry "~/.config/autostart/<product>.desktop".
class LoginStart : public Service {
  public:
    explicit LoginStart(std::vector<std::string> args);
    ~LoginStart() override;
    Result<void> initialise(AppHandle& app) override;
    Result<bool> is_enabled() const;
    Result<void> enable() const;
    Result<void> disable() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct NotificationRequest {
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::string> sound;  // a sound name
    bool silent = false;
    std::optional<std::pair<std::string, nlohmann::json>> extra;
};

// How long a notification may wait for the desktop's notification server (started by the bus
// when it is not running yet) before it counts as failed.
inline constexpr std::chrono::seconds kNotifyTimeout{5};

// The outcome of one notification: success once the server has taken it, else the error text.
using NotificationDone = std::function<void(Result<void>)>;

// Sends org.freedesktop.Notifications.Notify without waiting for it and without holding a thread.
class Notifications : public Service {
  public:
    Notifications();
    ~Notifications() override;
    Result<void> initialise(AppHandle& app) override;
    // Returns at once. `done` runs exactly once, in the main context that is the calling thread's
    // default (the main loop's for a thread without one): when the server answers, the call
    // fails, or kNotifyTimeout has passed without an answer.
    void show(NotificationRequest request, NotificationDone done) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Registers URL schemes with the desktop and carries links as "deep-link://new-url" events.
class DeepLink : public Service {
  public:
    DeepLink();
    ~DeepLink() override;
    Result<void> initialise(AppHandle& app) override;
    // The schemes of the configuration's deep-link entry, or nothing when it has none.
    std::optional<std::vector<std::string>> schemes() const;
    Result<void> register_scheme(const std::string& scheme) const;
    // Subscribes an app-level listener to "deep-link://new-url".
    std::uint32_t on_open_url(EventListener listener) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Hands a URL to the desktop's default handler without waiting.
Result<void> open_url(const std::string& url);

}  // namespace qmr::shell::services
