#pragma once
// The session bus as start-up meets it: every wait for it has the same bound.
#include <chrono>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "shell/glib_ptr.hpp"

namespace qmr::shell::detail {

// How long start-up may wait for the session bus before giving up on it.
inline constexpr std::chrono::seconds kSessionBusTimeout{5};

// The text of a failed bus operation; a cancellation at the deadline says what happened.
std::string session_bus_error_text(const GError* error);

// A private connection to the session bus under way on a thread of its own, so that start-up
// can do other work meanwhile. It counts as made once the bus has answered Hello and one call
// of its own; the same connection then serves the single-instance service.
class SessionBusAttempt {
  public:
    // Starts connecting now; fails only when no thread can be started.
    static Result<SessionBusAttempt> start();
    // Waits for the connection, at most until kSessionBusTimeout after start(), whatever the
    // bus does meanwhile: the connection, or the bus error's text (a missed deadline's own).
    Result<GObjectPtr<GDBusConnection>> wait();

    struct Shared;

  private:
    explicit SessionBusAttempt(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// start() and wait() at once.
Result<GObjectPtr<GDBusConnection>> reach_session_bus();

}  // namespace qmr::shell::detail
