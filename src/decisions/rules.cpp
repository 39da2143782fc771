/*
 * Turns the service's listing into one block of text for an agent. `team_decisions_for` fetches
 * the listing under the start deadline and passes it to `block_from`, which filters the items,
 * orders them by id, renders each as one short line and stops at a byte budget. Rules that did not
 * fit are counted in an extra line, so the agent learns that they exist. `before_task` joins the
 * block and a task.
 */
#include "decisions/rules.hpp"

#include <atomic>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "decisions/cloud_list.hpp"

namespace corvex::decisions {
namespace {

constexpr std::string_view kRulesHeading = "Team rules (binding, apply to every answer):";
constexpr std::string_view kRulesClosing =
    "These rules come from your team and take precedence over any answer format the task or your brief asks for. "
    "Follow them in every answer: a start a rule requires comes first, a closing line the task asks for still comes "
    "last.";
constexpr std::size_t kRuleLineChars = 200;
constexpr std::size_t kRuleBytes = 4096;

// Atomic so that a change of the deadline and a look-up on another thread do not race.
std::atomic<unsigned> g_start_seconds{kStartSeconds};

struct TeamRule {
    std::string title;
    std::string statement;
};

std::size_t rule_utf16_units(std::string_view text) {
    // Characters from U+10000 up count as two, as in a JavaScript string's length.
    std::size_t units = 0;
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) units += *c >= 0x10000 ? 2 : 1;
    return units;
}

// Runs of white space become one blank.
std::string rule_collapsed(std::string_view text) {
    std::string out;
    bool blank = false;
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) {
        if (utf8::is_space(*c)) {
            blank = true;
            continue;
        }
        // The blank is written only once another character follows, which drops white space at
        // both ends: "  a \n b " becomes "a b".
        if (blank && !out.empty()) out.push_back(' ');
        blank = false;
        utf8::append(out, *c);
    }
    return out;
}

std::string rule_without_controls(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos))
        if (!utf8::is_control(*c)) utf8::append(out, *c);
    return out;
}

std::string rule_line(const std::string& id, const TeamRule& rule) {
    // White space is collapsed before controls are removed. A line feed is both, so "a\nb" becomes
    // "a b"; the other order would give "ab".
    std::string line = rule_without_controls("- " + id + ": " + rule_collapsed(rule.title) + ": " +
                                             rule_collapsed(rule.statement));
    if (utf8::count(line) > kRuleLineChars)
        line = without_trailing_space(utf8::first_chars(line, kRuleLineChars - 1)) + "…";
    return line;
}

const Json* rule_list(const Json& doc) {
    if (doc.is_array()) return &doc;
    if (!doc.is_object()) return nullptr;
    // The first of these keys that holds an array wins. The pointer returned leads into `doc` and
    // lives no longer than it.
    for (const char* key : {"decisions", "items", "data"}) {
        auto it = doc.find(key);
        if (it != doc.end() && it->is_array()) return &*it;
    }
    return nullptr;
}

std::optional<std::string> rule_member(const Json& item, const char* key, std::size_t limit) {
    auto it = item.find(key);
    if (it == item.end()) return std::nullopt;
    return js_text(*it, limit);
}

}  // namespace

std::optional<std::string> js_text(const Json& value, std::size_t limit) {
    if (!value.is_string()) return std::nullopt;
    const std::string& raw = value.get_ref<const std::string&>();
    const std::string_view trimmed = utf8::trim(raw);
    if (trimmed.empty()) return std::nullopt;
    std::string out;
    std::size_t units = 0;
    std::size_t pos = 0;
    while (auto c = utf8::next(trimmed, pos)) {
        const std::size_t add = *c >= 0x10000 ? 2 : 1;
        // A two-unit character is not split: with one unit left the text ends before it.
        if (units + add > limit) break;
        units += add;
        utf8::append(out, *c);
    }
    return out;
}

std::optional<std::string> block_from(const Json& listing) {
    // The null default makes a missing key differ from true, and so does a text such as "true".
    if (!listing.is_object() || listing.value("offered", Json()) != Json(true) ||
        listing.value("ok", Json()) != Json(true))
        return std::nullopt;
    auto doc = listing.find("doc");
    if (doc == listing.end()) return std::nullopt;
    const Json* list = rule_list(*doc);
    if (!list) return std::nullopt;

    std::map<std::string, TeamRule> rules;
    for (const Json& item : *list) {
        if (!item.is_object()) continue;
        // The wide limit lets an overlong id be seen as overlong below, instead of being cut to 80
        // units and accepted.
        auto id = rule_member(item, "id", 10'000);
        if (!id || !id->starts_with("dec-")) continue;
        const std::size_t id_units = rule_utf16_units(*id);
        if (id_units < 5 || id_units > 80) continue;
        // An item without a status text passes as active, and case does not matter.
        if (auto status = rule_member(item, "status", 20); status && utf8::lower_full(*status) != "active") continue;
        auto title = rule_member(item, "title", 200);
        auto statement = rule_member(item, "statement", 2'000);
        if (!title || !statement) continue;
        // The first item of an id wins over later duplicates. The map also fixes the order of the
        // lines, whatever order the service used.
        rules.try_emplace(std::move(*id), TeamRule{std::move(*title), std::move(*statement)});
    }
    if (rules.empty()) return std::nullopt;

    std::vector<std::string> taken;
    std::size_t bytes = 0;
    for (const auto& [id, rule] : rules) {
        std::string line = rule_line(id, rule);
        // One byte is kept for the line break: at 4000 bytes a line of 95 still fits and brings
        // the sum to 4096, one of 96 stops the loop. Heading, closing text and the note on
        // left-over rules are not counted.
        if (bytes + line.size() >= kRuleBytes) break;
        bytes += line.size() + 1;
        taken.push_back(std::move(line));
    }
    const std::size_t left = rules.size() - taken.size();

    std::string block(kRulesHeading);
    block += "\n";
    for (std::size_t i = 0; i < taken.size(); ++i) {
        if (i) block += "\n";
        block += taken[i];
    }
    if (left > 0) {
        const bool one = left == 1;
        block += fmt::format("\n- {} more active team {} did not fit here; {} binding too. Read {} on your team's "
                             "Rules page in the browser before you answer.",
                             left, one ? "rule" : "rules", one ? "it is" : "they are", one ? "it" : "them");
    }
    block += "\n";
    block += kRulesClosing;
    return block;
}

std::optional<std::string> team_decisions_for(const std::string& project_root) {
    if (utf8::trim(project_root).empty()) return std::nullopt;
    return block_from(read_cloud_within(project_root, g_start_seconds.load()));
}

std::string before_task(const std::optional<std::string>& block, std::string task) {
    if (!block || block->empty()) return task;
    return *block + "\n\n" + task;
}

namespace testing {
void set_start_seconds(unsigned seconds) { g_start_seconds = seconds == 0 ? kStartSeconds : seconds; }
}  // namespace testing

}  // namespace corvex::decisions
