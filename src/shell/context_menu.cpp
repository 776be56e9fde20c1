#include "shell/context_menu.hpp"

namespace qmr::shell {

namespace {

// Whether an entry with this stock action can do anything in a window. No window opens new
// windows or keeps downloads (the shell refuses both), so their entries never can; Back,
// Forward, Stop and Reload can only where the window offers page navigation. Everything else
// (text, clipboard, links in the same window, media, spelling, custom entries) stays.
bool context_menu_action_available(WebKitContextMenuAction action, bool page_navigation) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
            return false;
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
            return page_navigation;
        default:
            return true;
    }
}

}  // namespace

std::vector<bool> context_menu_kept(std::span<const ContextMenuEntry> entries,
                                    bool page_navigation) {
    std::vector<bool> kept(entries.size(), false);
    // A separator is kept only once an entry follows it; `pending` is the one waiting.
    bool entry_before = false;
    std::size_t pending = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].separator) {
            if (entry_before && pending == entries.size()) pending = i;
            continue;
        }
        if (!context_menu_action_available(entries[i].action, page_navigation)) continue;
        if (pending != entries.size()) kept[pending] = true;
        pending = entries.size();
        kept[i] = true;
        entry_before = true;
    }
    return kept;
}

}  // namespace qmr::shell
