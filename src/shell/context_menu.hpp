#pragma once
// What stays in a page's context menu: only the entries whose action can happen in the window.
#include <cstddef>
#include <span>
#include <vector>

#include "shell/webkit.hpp"

namespace qmr::shell {

// One entry of a context menu as WebKit builds it: its stock action, or a separator.
struct ContextMenuEntry {
    WebKitContextMenuAction action = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
    bool separator = false;
};

// For each entry, whether it stays: the ones whose action can do anything in a window (none
// that opens a new window or keeps a download; Back, Forward, Stop and Reload only where the
// window offers page navigation), and the separators left between two kept entries (never one
// at either end or right after another).
std::vector<bool> context_menu_kept(std::span<const ContextMenuEntry> entries,
                                    bool page_navigation);

}  // namespace qmr::shell
