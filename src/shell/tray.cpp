// Placeholder until the tray lands: keeps the tree linkable.
#include "shell/app.hpp"

namespace qmr::shell {

Result<void> AppHandle::create_tray(TrayConfig) const { return fail("tray not available"); }

}  // namespace qmr::shell
