#pragma once
// The tray's side of the desktop's StatusNotifierWatcher: registering an indicator's item where
// the indicator library fails to, and whether the desktop shows tray icons. Main thread only.
#include <glib-object.h>

#include <string_view>

namespace qmr::shell {

// Follows the watcher for the rest of the run (trays are never destroyed) on behalf of the
// indicator made with this id.
void follow_watcher(GObject* indicator, std::string_view indicator_id);

// Whether the desktop shows the items of the indicators followed: a watcher with a host, else an
// X11 system tray. False until the first indicator is followed.
bool tray_host_present();

}  // namespace qmr::shell
