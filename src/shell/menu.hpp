// The application menu as data: the shell's standard menu, the relabelling of
// its standard entries, the app's own entries and the event each one raises.
// The GTK menu bar is built from this model (menu_gtk.cpp), so the rules here
// are testable without a display.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "command/event.hpp"

namespace corvex::shell::menu {

enum class Kind { Item, Separator, Submenu, Standard };

// The shell's predefined entries; the shell performs them itself.
enum class Standard { None, About, Quit, CloseWindow, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize };

struct About {
    std::string name;
    std::string version;
    std::string author;     // empty when the bundle names no publisher
    std::string copyright;  // empty when the bundle names no rights notice
};

struct Entry {
    Kind kind = Kind::Item;
    std::string id;    // the app's own items
    std::string text;
    std::string accelerator;  // "CmdOrCtrl+," style; empty for none
    Standard standard = Standard::None;
    std::optional<About> about;  // the About entry's description
    std::vector<Entry> children;  // a submenu's entries

    static Entry item(std::string id, std::string text, std::string accelerator = {});
    static Entry separator();
    static Entry submenu(std::string text, std::vector<Entry> children);
    static Entry standard_entry(Standard which, std::string text);
};

using Menu = std::vector<Entry>;

// The standard menu this shell offers: File (Close Window, Quit), Edit (Undo,
// Redo, separator, Cut, Copy, Paste, Select All), Window (Minimize, Maximize)
// and Help (About), whose Quit and About carry the package name; Quit has Ctrl+Q.
Menu standard_menu();

// Relabels the standard Hide, Quit and About entries to the display name; an
// About entry is replaced in place by one whose description carries the
// display name and `version`. Ordinary entries and other kinds are left alone.
void relabel(Menu& menu, std::string_view version);

// Adds the app's own entries: "Check for Updates…", a separator and
// "Settings…" at positions 1 to 3 of the first menu (only when the first item
// is a submenu), and the four help entries appended to the first submenu
// named exactly "Help", which is created at the end when missing.
void add_app_entries(Menu& menu);

// The whole menu as the start-up builds it.
Menu application_menu(std::string_view version);

struct Event {
    command::Event name;
    std::optional<std::string_view> payload;  // none is JSON null
};

// The event an entry of the app raises; none for every other id.
std::optional<Event> event_for(std::string_view id);

// "CmdOrCtrl+," style to GTK's accelerator syntax ("<Primary>comma"); an error
// for a key or modifier it does not know.
[[nodiscard]] Result<std::string> gtk_accelerator(std::string_view accelerator);

}  // namespace corvex::shell::menu
