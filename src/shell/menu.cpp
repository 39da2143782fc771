/*
 * Builds the application menu as a tree of entries and translates its item ids and shortcuts for
 * the code that shows it. application_menu runs three steps in order: the standard menu, the
 * relabelling, then the app's own entries. The factories of Entry fill just the fields their kind
 * uses and leave the others at their defaults. Ids given to items in add_app_entries are the keys
 * that event_for looks up, so the two must change together.
 */
#include "shell/menu.hpp"

#include <array>
#include <utility>

#include "shell/app_name.hpp"

namespace corvex::shell::menu {

Entry Entry::item(std::string id, std::string text, std::string accelerator) {
    Entry e;
    e.kind = Kind::Item;
    e.id = std::move(id);
    e.text = std::move(text);
    e.accelerator = std::move(accelerator);
    return e;
}

Entry Entry::separator() {
    Entry e;
    e.kind = Kind::Separator;
    return e;
}

Entry Entry::submenu(std::string text, std::vector<Entry> children) {
    Entry e;
    e.kind = Kind::Submenu;
    e.text = std::move(text);
    e.children = std::move(children);
    return e;
}

// The id stays empty, so a standard entry is told apart by its standard field and not by an id.
Entry Entry::standard_entry(Standard which, std::string text) {
    Entry e;
    e.kind = Kind::Standard;
    e.standard = which;
    e.text = std::move(text);
    return e;
}

Menu standard_menu() {
    std::string package(app_name::PACKAGE_NAME);
    // Quit answers the desktop's usual Ctrl+Q. Close Window keeps no key:
    // Ctrl+W closes the page's tab.
    Entry quit = Entry::standard_entry(Standard::Quit, "Quit " + package);
    quit.accelerator = "CmdOrCtrl+Q";
    return {
        Entry::submenu("File", {Entry::standard_entry(Standard::CloseWindow, "Close Window"), std::move(quit)}),
        Entry::submenu("Edit", {Entry::standard_entry(Standard::Undo, "Undo"),
                                Entry::standard_entry(Standard::Redo, "Redo"), Entry::separator(),
                                Entry::standard_entry(Standard::Cut, "Cut"),
                                Entry::standard_entry(Standard::Copy, "Copy"),
                                Entry::standard_entry(Standard::Paste, "Paste"),
                                Entry::standard_entry(Standard::SelectAll, "Select All")}),
        Entry::submenu("Window", {Entry::standard_entry(Standard::Minimize, "Minimize"),
                                  Entry::standard_entry(Standard::Maximize, "Maximize")}),
        Entry::submenu("Help", {Entry::standard_entry(Standard::About, "About " + package)}),
    };
}

void relabel(Menu& menu, std::string_view version) {
    for (auto& top : menu) {
        // Only direct children of top-level submenus are visited; an entry in a deeper submenu
        // keeps its text.
        if (top.kind != Kind::Submenu) continue;
        for (auto& entry : top.children) {
            if (entry.kind != Kind::Standard) continue;
            auto text = app_name::relabelled(entry.text);
            // No new text means the label is not one to rewrite, as with Undo or Copy, and the
            // entry stays as it was.
            if (!text) continue;
            // The kind of replacement hangs on the new text, not on the standard field. Other
            // entries change their text alone, so Quit keeps its shortcut.
            if (!text->starts_with("About ")) {
                entry.text = std::move(*text);
                continue;
            }
            // The About entry is replaced, so its description names the app as
            // the person knows it, not the package.
            About about{.name = std::string(app_name::DISPLAY_NAME), .version = std::string(version),
                        .author = entry.about ? entry.about->author : std::string(),
                        .copyright = entry.about ? entry.about->copyright : std::string()};
            Entry replacement = Entry::standard_entry(Standard::About, std::move(*text));
            replacement.about = std::move(about);
            entry = std::move(replacement);
        }
    }
}

void add_app_entries(Menu& menu) {
    if (!menu.empty() && menu.front().kind == Kind::Submenu) {
        auto& first = menu.front().children;
        // Clamps the position to the end, so a first submenu with no children still takes all
        // three entries in order. The iterator is worked out anew for each insertion because the
        // one before may have moved the vector's storage. From Close Window, Quit the result is
        // Close Window, Check for Updates, separator, Settings, Quit.
        auto at = [&first](size_t pos) { return first.begin() + static_cast<std::ptrdiff_t>(std::min(pos, first.size())); };
        first.insert(at(1), Entry::item("check_updates", "Check for Updates…"));
        first.insert(at(2), Entry::separator());
        first.insert(at(3), Entry::item("settings", "Settings…", "CmdOrCtrl+,"));
    }
    Entry* help = nullptr;
    for (auto& top : menu) {
        if (top.kind == Kind::Submenu && top.text == "Help") {
            help = &top;
            break;
        }
    }
    // The pointer is taken only after push_back, which may move the top-level entries; the menu
    // itself does not grow after this.
    if (!help) {
        menu.push_back(Entry::submenu("Help", {}));
        help = &menu.back();
    }
    help->children.push_back(Entry::item("help_docs", "Getting Started"));
    help->children.push_back(Entry::item("help_keys", "Keyboard Shortcuts"));
    help->children.push_back(Entry::item("help_agents", "Help for Agents"));
    help->children.push_back(Entry::separator());
    help->children.push_back(Entry::item("help_mail", "Write to Support…"));
}

Menu application_menu(std::string_view version) {
    Menu menu = standard_menu();
    relabel(menu, version);
    add_app_entries(menu);
    return menu;
}

// Compares the id exactly. The payload is a view of a string literal, so it stays valid after the
// call. The four help entries share one event name and differ in the payload.
std::optional<Event> event_for(std::string_view id) {
    struct Row {
        std::string_view id;
        Event event;
    };
    static constexpr std::array<Row, 6> rows{{
        {"check_updates", {"menu-check-updates", std::nullopt}},
        {"settings", {"menu-settings", std::nullopt}},
        {"help_docs", {"menu-help", "docs"}},
        {"help_keys", {"menu-help", "keys"}},
        {"help_agents", {"menu-help", "agents"}},
        {"help_mail", {"menu-help", "mail"}},
    }};
    for (const auto& row : rows) {
        if (row.id == id) return row.event;
    }
    return std::nullopt;
}

// Strips modifiers from the left until no separator remains, and what is left is the key.
// "CmdOrCtrl+," becomes "<Primary>comma", and "Ctrl++" becomes "<Primary>plus". Modifier names are
// matched with their case, and an empty shortcut ends in the unknown key error.
Result<std::string> gtk_accelerator(std::string_view accelerator) {
    std::string out;
    std::string_view rest = accelerator;
    while (true) {
        auto plus = rest.find('+', 1);  // a lone "+" key is a key, not a separator
        if (plus == std::string_view::npos) break;
        auto modifier = rest.substr(0, plus);
        rest.remove_prefix(plus + 1);
        if (modifier == "CmdOrCtrl" || modifier == "CommandOrControl" || modifier == "Ctrl" ||
            modifier == "Control")
            out += "<Primary>";
        else if (modifier == "Shift")
            out += "<Shift>";
        else if (modifier == "Alt")
            out += "<Alt>";
        else
            return fail(fmt::format("The menu shortcut {} has an unknown modifier {}.", accelerator, modifier));
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> named{{
        {",", "comma"}, {".", "period"}, {"+", "plus"}, {"-", "minus"}, {"/", "slash"}, {";", "semicolon"},
    }};
    // Punctuation goes out under its key name; this must come before the test below, which accepts
    // letters and digits only.
    for (const auto& [key, name] : named) {
        if (rest == key) return out + std::string(name);
    }
    // Just one character is accepted, so "F5" is refused. The cast keeps a negative char out of
    // isalnum, where it would be undefined.
    if (rest.size() == 1 && std::isalnum(static_cast<unsigned char>(rest[0]))) {
        // Letters go out in lower case: "CmdOrCtrl+Q" gives "<Primary>q".
        return out + static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
    }
    return fail(fmt::format("The menu shortcut {} has an unknown key.", accelerator));
}

}  // namespace corvex::shell::menu
