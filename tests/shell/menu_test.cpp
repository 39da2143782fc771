/*
 * Checks the menu as data, without building any widgets: the full application menu, the app's own
 * entries added to a menu that already exists, the relabelling of standard entries, the event
 * behind each id, and the translation of shortcuts to GTK's syntax. Most tests flatten a level of
 * the tree with texts and compare it with a list, so a wrong order fails as well as a wrong word.
 */
#include "shell/menu.hpp"

#include <gtest/gtest.h>

namespace corvex::shell::menu {
namespace {

std::vector<std::string> texts(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    // A separator is written as "---" so that its position is compared along with the labels.
    for (const auto& e : entries) out.push_back(e.kind == Kind::Separator ? "---" : e.text);
    return out;
}

TEST(Menu, TheApplicationMenuReadsAsThePersonExpects) {
    Menu menu = application_menu("0.5.2");
    // Stops the test on a mismatch, because the code below reaches into the menu by fixed
    // positions.
    ASSERT_EQ(texts(menu), (std::vector<std::string>{"File", "Edit", "Window", "Help"}));
    EXPECT_EQ(texts(menu[0].children), (std::vector<std::string>{"Close Window", "Check for Updates…", "---",
                                                                 "Settings…", "Quit Corvex Code"}));
    EXPECT_EQ(texts(menu[3].children), (std::vector<std::string>{"About Corvex Code", "Getting Started",
                                                                 "Keyboard Shortcuts", "Help for Agents", "---",
                                                                 "Write to Support…"}));
    const Entry& settings = menu[0].children[3];
    EXPECT_EQ(settings.id, "settings");
    EXPECT_EQ(settings.accelerator, "CmdOrCtrl+,");
    // Quit keeps the desktop's Ctrl+Q through its relabelling.
    EXPECT_EQ(menu[0].children[4].accelerator, "CmdOrCtrl+Q");
    EXPECT_EQ(gtk_accelerator(menu[0].children[4].accelerator).value(), "<Primary>q");
    // Only Settings and Quit may carry a shortcut; one given to any other entry fails here with
    // its label.
    for (const auto& top : menu) {
        for (const auto& e : top.children) {
            if (e.text != "Settings…" && e.text != "Quit Corvex Code") {
                EXPECT_TRUE(e.accelerator.empty()) << e.text;
            }
        }
    }
    const Entry& about = menu[3].children[0];
    ASSERT_TRUE(about.about);
    EXPECT_EQ(about.about->name, "Corvex Code");
    EXPECT_EQ(about.about->version, "0.5.2");
}

TEST(Menu, AnExistingHelpMenuIsExtendedNotDoubled) {
    Menu menu{Entry::submenu("App", {Entry::standard_entry(Standard::Quit, "Quit")}),
              Entry::submenu("Help", {Entry::standard_entry(Standard::About, "About")})};
    // Five entries, the separator included, go in after what Help already holds, and no second
    // Help appears.
    add_app_entries(menu);
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(texts(menu[1].children), (std::vector<std::string>{"About", "Getting Started", "Keyboard Shortcuts",
                                                                 "Help for Agents", "---", "Write to Support…"}));
}

TEST(Menu, WithoutHelpOneIsAppendedAndWithoutAFirstSubmenuNothingIsInserted) {
    // The first entry is a plain item, not a submenu. Tools is a submenu but stands second, so it
    // must stay empty: the place to insert is judged by position, not by searching for the first
    // submenu.
    Menu menu{Entry::item("lone", "Lone item"), Entry::submenu("Tools", {})};
    add_app_entries(menu);
    ASSERT_EQ(texts(menu), (std::vector<std::string>{"Lone item", "Tools", "Help"}));
    EXPECT_TRUE(menu[1].children.empty());
    // Three help topics, a separator and the support entry.
    EXPECT_EQ(menu[2].children.size(), 5u);

    Menu empty;
    add_app_entries(empty);
    ASSERT_EQ(texts(empty), (std::vector<std::string>{"Help"}));
}

TEST(Menu, RelabellingLeavesOrdinaryEntriesAlone) {
    // A label changes only if the entry is a standard one and its text holds the workspace name.
    // The first entry has the name but is an ordinary item, and the last is standard but has a
    // plain label, so both stay; only the middle one is rewritten, losing its & mnemonic as well.
    Menu menu{Entry::submenu("File", {Entry::item("x", "Quit corvex-workspace"),
                                      Entry::standard_entry(Standard::Quit, "&Quit corvex-workspace"),
                                      Entry::standard_entry(Standard::Quit, "Quit")})};
    relabel(menu, "1.0.0");
    EXPECT_EQ(texts(menu[0].children),
              (std::vector<std::string>{"Quit corvex-workspace", "Quit Corvex Code", "Quit"}));
}

TEST(Menu, EachOwnEntryRaisesItsEvent) {
    struct Case {
        const char* id;
        const char* event;
        // Empty when the event carries no payload; the four help ids share one event and differ
        // only in this.
        std::optional<std::string_view> payload;
    };
    const Case cases[] = {
        {"check_updates", "menu-check-updates", std::nullopt}, {"settings", "menu-settings", std::nullopt},
        {"help_docs", "menu-help", "docs"},                    {"help_keys", "menu-help", "keys"},
        {"help_agents", "menu-help", "agents"},                {"help_mail", "menu-help", "mail"},
    };
    for (const auto& c : cases) {
        auto e = event_for(c.id);
        ASSERT_TRUE(e) << c.id;
        EXPECT_EQ(e->name, c.event);
        EXPECT_EQ(e->payload, c.payload) << c.id;
    }
    // Quit has no event of its own, so its id gives nothing, just as an empty id does.
    EXPECT_FALSE(event_for("quit"));
    EXPECT_FALSE(event_for(""));
}

TEST(Menu, ShortcutsTranslateToGtkSyntax) {
    EXPECT_EQ(gtk_accelerator("CmdOrCtrl+,").value(), "<Primary>comma");
    // The letter is lowered because Shift is already given as a modifier. Ctrl and CmdOrCtrl both
    // become <Primary>.
    EXPECT_EQ(gtk_accelerator("Ctrl+Shift+K").value(), "<Primary><Shift>k");
    EXPECT_EQ(gtk_accelerator("Alt+F4").error().message, "The menu shortcut Alt+F4 has an unknown key.");
    // The last plus is the key itself, so splitting the text at every plus would lose it.
    EXPECT_EQ(gtk_accelerator("Ctrl++").value(), "<Primary>plus");
    // An unknown modifier fails the whole shortcut, even though the comma is a known key.
    EXPECT_FALSE(gtk_accelerator("Hyper+,"));
}

}  // namespace
}  // namespace corvex::shell::menu
