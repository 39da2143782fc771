/*
 * Embeds a JSON document in the program, parses it on first use and derives hook groups for a
 * given companion path. governor_hooks() works on copies of the groups in the shared document, so
 * each call starts from the same text. The source directory must be known at build time, since the
 * assembler reads the file from there.
 */
#include "attach/fixture.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"

// The fixture's bytes, taken in by the assembler.
asm(".section .rodata\n"
    ".global corvex_governor_fixture_begin\n"
    ".global corvex_governor_fixture_end\n"
    "corvex_governor_fixture_begin:\n"
    ".incbin \"" CORVEX_SOURCE_DIR "/fixtures/corvex-claude-governor-mcp.json\"\n"
    "corvex_governor_fixture_end:\n"
    ".previous\n");
// Declared as arrays so that each name stands for an address; the difference between the two is
// the length.
extern "C" const char corvex_governor_fixture_begin[];
extern "C" const char corvex_governor_fixture_end[];

namespace corvex::attach {

// The bytes have no terminating zero, so use the view's size and do not pass its data() as a C
// string.
std::string_view fixture_text() {
    return std::string_view(corvex_governor_fixture_begin,
                            static_cast<std::size_t>(corvex_governor_fixture_end - corvex_governor_fixture_begin));
}

const Json& fixture() {
    // Initialised once even when threads race, and never deleted, so the reference stays valid
    // until the process ends.
    static const Json* doc = [] {
        auto parsed = parse_json(fixture_text());
        if (!parsed) {
            std::fputs("fixtures/corvex-claude-governor-mcp.json\n", stderr);
            std::abort();
        }
        return new Json(std::move(*parsed));
    }();
    return *doc;
}

std::string shell_word(std::string_view word) {
    auto safe = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._-+:@").find(c) != std::string_view::npos;
    };
    if (std::all_of(word.begin(), word.end(), safe)) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

HookGroups governor_hooks(std::string_view companion) {
    HookGroups out;
    const Json& doc = fixture();
    // Looked up with contains/at: comparing with end() here makes g++ 12 warn
    // about a null iterator inside the JSON library.
    if (!doc.contains("settings") || !doc.at("settings").is_object()) return out;
    const Json& settings = doc.at("settings");
    if (!settings.contains("hooks") || !settings.at("hooks").is_object()) return out;
    for (const auto& [event, groups] : settings.at("hooks").items()) {
        if (!groups.is_array()) continue;
        // Taken by value, so the edits below do not reach the shared document.
        for (Json group : groups) {
            if (group.is_object()) {
                if (auto m = group.find("matcher"); m != group.end() && m->is_string()) {
                    std::vector<std::string> pieces;
                    const std::string& text = m->get_ref<const std::string&>();
                    std::size_t start = 0;
                    for (;;) {
                        const std::size_t bar = text.find('|', start);
                        pieces.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
                        if (bar == std::string::npos) break;
                        start = bar + 1;
                    }
                    // Whole pieces are compared: "Read|Bash|Edit" becomes
                    // "Read|Bash|PowerShell|Edit", while "BashOutput" alone changes nothing.
                    auto bash = std::find(pieces.begin(), pieces.end(), "Bash");
                    if (bash != pieces.end() && std::find(pieces.begin(), pieces.end(), "PowerShell") == pieces.end()) {
                        pieces.insert(bash + 1, "PowerShell");
                        std::string joined;
                        for (std::size_t i = 0; i < pieces.size(); ++i) joined += (i ? "|" : "") + pieces[i];
                        *m = joined;
                    }
                }
                if (auto hs = group.find("hooks"); hs != group.end() && hs->is_array()) {
                    for (auto& hook : *hs) {
                        if (!hook.is_object()) continue;
                        auto cmd = hook.find("command");
                        if (cmd == hook.end() || !cmd->is_string()) continue;
                        const std::string& c = cmd->get_ref<const std::string&>();
                        // Seven is the length of "cor-vex", so the space after it is kept: with
                        // /opt/a b/cor-vex, "cor-vex hook govern" becomes "'/opt/a b/cor-vex' hook
                        // govern". The new text is complete before the assignment replaces the
                        // string `c` refers to.
                        if (c.starts_with("cor-vex ")) *cmd = shell_word(companion) + c.substr(7);
                    }
                }
            }
            out.emplace_back(event, std::move(group));
        }
    }
    return out;
}

}  // namespace corvex::attach
