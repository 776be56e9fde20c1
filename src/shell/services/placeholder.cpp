// Placeholder until the services land: keeps the tree linkable.
#include "shell/services/services.hpp"

namespace qmr::shell::services {

// Impl is empty, so SingleInstance holds no state; the callback given to the constructor is
// dropped and never runs, and initialise succeeds without touching the bus.
struct SingleInstance::Impl {};
SingleInstance::SingleInstance(Callback) {}
SingleInstance::~SingleInstance() = default;
Result<void> SingleInstance::initialise(AppHandle&) { return {}; }

struct LoginStart::Impl {};
// The arguments are discarded; is_enabled always reports false, enable always fails with its text,
// and disable succeeds with nothing to remove.
LoginStart::LoginStart(std::vector<std::string>) {}
LoginStart::~LoginStart() = default;
Result<void> LoginStart::initialise(AppHandle&) { return {}; }
Result<bool> LoginStart::is_enabled() const { return false; }
Result<void> LoginStart::enable() const { return fail("login start not available"); }
Result<void> LoginStart::disable() const { return {}; }

struct Notifications::Impl {};
Notifications::Notifications() = default;
Notifications::~Notifications() = default;
Result<void> Notifications::initialise(AppHandle&) { return {}; }
Result<void> Notifications::show(NotificationRequest) const { return {}; }

struct DeepLink::Impl {};
DeepLink::DeepLink() = default;
DeepLink::~DeepLink() = default;
Result<void> DeepLink::initialise(AppHandle&) { return {}; }
// Returning nullopt tells callers there are no deep-link schemes; register_scheme accepts any
// scheme, and on_open_url ignores the listener and returns 0.
std::optional<std::vector<std::string>> DeepLink::schemes() const { return std::nullopt; }
Result<void> DeepLink::register_scheme(const std::string&) const { return {}; }
std::uint32_t DeepLink::on_open_url(EventListener) const { return 0; }

// Fails with the same text for every URL, and starts no process.
Result<void> open_url(const std::string&) { return fail("no launcher"); }

}  // namespace qmr::shell::services
