// Which context-menu entries a window keeps: by WebKit's stock action ids, as the menus WebKit
// builds for a link, an image, media, editable text and the bare page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/context_menu.hpp"

namespace qmr::shell {
namespace {

// A separator entry. kept_actions never reads its action and reports any kept separator as -1.
constexpr ContextMenuEntry kSeparator{WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, true};

// A plain entry for a stock action, not a separator.
ContextMenuEntry entry(WebKitContextMenuAction action) {
    return {action, false};
}

// The entries that stay, separators shown as NO_ACTION.
std::vector<int> kept_actions(const std::vector<ContextMenuEntry>& menu, bool page_navigation) {
    // One flag per entry, in menu order, telling whether that entry stays.
    const std::vector<bool> kept = context_menu_kept(menu, page_navigation);
    EXPECT_EQ(kept.size(), menu.size());
    std::vector<int> out;
    // Bounded by both sizes, so a result of the wrong length fails the check above without reading
    // past either vector.
    for (std::size_t i = 0; i < menu.size() && i < kept.size(); ++i)
        if (kept[i]) out.push_back(menu[i].separator ? -1 : int(menu[i].action));
    return out;
}

// Opening in a new window and downloading go, even in the main window. Back, forward, stop and
// reload stay only where page navigation is offered, and every other entry in the cases stays. A
// separator stays only between two groups that each keep an entry, and leading or trailing ones
// go. For example, COPY, separator, RELOAD, two separators, INSPECT_ELEMENT becomes COPY, one
// separator, INSPECT_ELEMENT.
TEST(ContextMenu, EntriesWhoseActionCannotHappenGo) {
    const struct {
        const char* what;
        std::vector<ContextMenuEntry> menu;
        bool page_navigation;  // the main window offers it; the settings window does not
        std::vector<int> kept;
    } cases[] = {
        {"a link in the main window",
         {entry(WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK),
          entry(WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW),
          entry(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK),
          entry(WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD)},
         true,
         {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD}},
        {"an image inside a link: the separator between the groups stays",
         {entry(WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK),
          entry(WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW),
          entry(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK),
          entry(WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD), kSeparator,
          entry(WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW),
          entry(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK),
          entry(WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD),
          entry(WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD)},
         true,
         {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
          -1, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
          WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD}},
        {"video: the media controls stay, new window and download go",
         {entry(WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY),
          entry(WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE),
          entry(WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS),
          entry(WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP),
          entry(WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN), kSeparator,
          entry(WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD),
          entry(WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW),
          entry(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK)},
         true,
         {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY, WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE,
          WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS,
          WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP,
          WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN, -1,
          WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD}},
        {"audio, then a frame: a group left empty takes its separator with it",
         {entry(WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD), kSeparator,
          entry(WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW),
          entry(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK), kSeparator,
          entry(WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW)},
         true,
         {WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD}},
        {"the bare page in the main window keeps its navigation",
         {entry(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK), entry(WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD),
          entry(WEBKIT_CONTEXT_MENU_ACTION_STOP), entry(WEBKIT_CONTEXT_MENU_ACTION_RELOAD)},
         true,
         {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
          WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD}},
        {"the bare page in the settings window: nothing is left",
         {entry(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK), entry(WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD),
          entry(WEBKIT_CONTEXT_MENU_ACTION_STOP), entry(WEBKIT_CONTEXT_MENU_ACTION_RELOAD)},
         false,
         {}},
        {"selected text in the settings window: copy stays, navigation goes",
         {entry(WEBKIT_CONTEXT_MENU_ACTION_COPY), kSeparator,
          entry(WEBKIT_CONTEXT_MENU_ACTION_RELOAD), kSeparator, kSeparator,
          entry(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)},
         false,
         {WEBKIT_CONTEXT_MENU_ACTION_COPY, -1, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}},
        {"editable text keeps every editing entry",
         {entry(WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS), kSeparator,
          entry(WEBKIT_CONTEXT_MENU_ACTION_CUT), entry(WEBKIT_CONTEXT_MENU_ACTION_COPY),
          entry(WEBKIT_CONTEXT_MENU_ACTION_PASTE),
          entry(WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT),
          entry(WEBKIT_CONTEXT_MENU_ACTION_DELETE), kSeparator,
          entry(WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL), kSeparator,
          entry(WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI), entry(WEBKIT_CONTEXT_MENU_ACTION_UNICODE),
          entry(WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS),
          entry(WEBKIT_CONTEXT_MENU_ACTION_CUSTOM)},
         false,
         {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, -1, WEBKIT_CONTEXT_MENU_ACTION_CUT,
          WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, WEBKIT_CONTEXT_MENU_ACTION_DELETE, -1,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, -1, WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
          WEBKIT_CONTEXT_MENU_ACTION_UNICODE, WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
          WEBKIT_CONTEXT_MENU_ACTION_CUSTOM}},
        {"separators alone, and an empty menu", {kSeparator, kSeparator}, true, {}},
        {"", {}, true, {}},
    };
    // Each failure names its case; an empty menu must give an empty result as well.
    for (const auto& c : cases)
        EXPECT_EQ(kept_actions(c.menu, c.page_navigation), c.kept) << c.what;
}

}  // namespace
}  // namespace qmr::shell
