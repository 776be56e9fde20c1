#pragma once
// The session bus as start-up meets it: every wait for it has the same bound.
#include <chrono>
#include <string>

#include "common/result.hpp"

typedef struct _GError GError;

namespace qmr::shell::detail {

// How long start-up may wait for the session bus before giving up on it.
inline constexpr std::chrono::seconds kSessionBusTimeout{5};

// The text of a failed bus operation; a cancellation at the deadline says what happened.
std::string session_bus_error_text(const GError* error);

// Connects to the session bus, waits for its answers to Hello and to one call of its own, and
// lets go of the connection again. Fails with the bus error's text, or when that takes longer
// than kSessionBusTimeout, whatever the bus does meanwhile.
Result<void> reach_session_bus();

}  // namespace qmr::shell::detail
