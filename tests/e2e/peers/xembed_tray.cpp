// A stand-in X11 system tray (the XEmbed protocol's manager) for the tray cases: it owns the
// screen's tray selection, _NET_SYSTEM_TRAY_S<screen>, and prints "managing" once it does. It
// embeds nothing; to a program that looks for a tray it is there.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* owner = gtk_invisible_new();
    gtk_widget_realize(owner);
    const std::string selection =
        "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(
                                   gdk_display_get_default_screen(gdk_display_get_default())));
    if (!gtk_selection_owner_set(owner, gdk_atom_intern(selection.c_str(), FALSE),
                                 GDK_CURRENT_TIME)) {
        std::fprintf(stderr, "could not own %s\n", selection.c_str());
        return 1;
    }
    std::puts("managing");
    std::fflush(stdout);
    gtk_main();
}
