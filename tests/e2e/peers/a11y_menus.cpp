// Reads the menus a program shows, through the accessibility bus, as assistive technology does:
//   a11y_menus PROGRAM_NAME
// prints one line per shown menu of that program, its entries in order ("-" for a separator):
//   menu LABEL|LABEL|...
// or "no menu" when it shows none. Exits 1 when the program is not on the accessibility bus.
#include <atspi/atspi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string name_of(AtspiAccessible* accessible) {
    gchar* name = atspi_accessible_get_name(accessible, nullptr);
    std::string text = name ? name : "";
    g_free(name);
    return text;
}

bool showing(AtspiAccessible* accessible) {
    AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
    const bool shown = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    if (states) g_object_unref(states);
    return shown;
}

// Menus sit in the program's popup windows, close to the top: the page content below a
// window is never searched.
void find_menus(AtspiAccessible* accessible, int depth, std::vector<std::string>& menus) {
    const AtspiRole role = atspi_accessible_get_role(accessible, nullptr);
    if (role == ATSPI_ROLE_MENU && showing(accessible)) {
        std::string line = "menu ";
        const gint count = atspi_accessible_get_child_count(accessible, nullptr);
        for (gint i = 0; i < count; ++i) {
            AtspiAccessible* item = atspi_accessible_get_child_at_index(accessible, i, nullptr);
            if (!item) continue;
            if (i > 0) line += "|";
            line += atspi_accessible_get_role(item, nullptr) == ATSPI_ROLE_SEPARATOR
                        ? "-"
                        : name_of(item);
            g_object_unref(item);
        }
        menus.push_back(line);
        return;
    }
    if (depth == 0 || role == ATSPI_ROLE_DOCUMENT_WEB || role == ATSPI_ROLE_SCROLL_PANE) return;
    const gint count = atspi_accessible_get_child_count(accessible, nullptr);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, nullptr);
        if (!child) continue;
        find_menus(child, depth - 1, menus);
        g_object_unref(child);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PROGRAM_NAME\n", argv[0]);
        return 2;
    }
    if (atspi_init() > 1) {
        std::fprintf(stderr, "no accessibility bus\n");
        return 1;
    }
    AtspiAccessible* desktop = atspi_get_desktop(0);
    bool found = false;
    std::vector<std::string> menus;
    const gint count = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (name_of(app) == argv[1]) {
            found = true;
            find_menus(app, 3, menus);
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    if (!found) {
        std::fprintf(stderr, "%s is not on the accessibility bus\n", argv[1]);
        return 1;
    }
    for (const auto& line : menus) std::printf("%s\n", line.c_str());
    if (menus.empty()) std::printf("no menu\n");
    return 0;
}
