/*
 * Finds the verdict on a head commit among a request's comments. verdict_of walks the comments in
 * the given order and returns the first that passes its tests: a verdict word, a mention of the
 * head, the signed-in author, and not that user's own request unless it is agent-made.
 * verdict_word and names_head judge the text alone and say nothing about who wrote it, so their
 * results need the author tests of verdict_of before they count.
 */
#include "forges/verdict.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "forges/forge_read.hpp"

namespace corvex::pr_review {

namespace {

bool same_login(std::string_view a, std::string_view b) {
    // Equal lengths are needed before b is indexed with a's positions.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (text::lower_ascii(a[i]) != text::lower_ascii(b[i])) return false;
    return true;
}

bool hex_digit(char c) { return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }

// What the word search skips after the label: white space and Markdown's
// bold marks.
bool skippable(char c) { return text::is_ascii_space(c) || c == '*'; }

}  // namespace

std::optional<std::string> verdict_word(std::string_view body) {
    const std::string lower = text::lower_ascii(body);
    const std::string_view l(lower);
    constexpr std::string_view kLabel = "verdict";
    // An occurrence without a word after it does not end the search: "verdict pending, verdict:
    // **Reject**" fails at the first and gives "changes" at the second. Words match by their
    // beginning, so "accepted" counts as "accept".
    for (std::size_t at = l.find(kLabel); at != std::string_view::npos; at = l.find(kLabel, at + 1)) {
        std::size_t i = at + kLabel.size();
        if (i < l.size() && l[i] == ':') ++i;
        while (i < l.size() && skippable(l[i])) ++i;
        const std::string_view rest = l.substr(i);
        if (rest.starts_with("accept")) return "accept";
        if (rest.starts_with("reject") || rest.starts_with("request changes")) return "changes";
    }
    return std::nullopt;
}

bool names_head(std::string_view body, std::string_view head) {
    std::size_t i = 0;
    while (i < body.size()) {
        if (!(text::is_ascii_alnum(body[i]) || body[i] == '_')) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < body.size() && (text::is_ascii_alnum(body[i]) || body[i] == '_')) ++i;
        const std::string_view token = body.substr(start, i - start);
        // i already stands behind the token, so skipping it cannot loop. Tokens are judged whole:
        // for a head beginning "3fa9c21", that text matches, while "3fa9c2" is too short and
        // "x3fa9c21" is not hexadecimal.
        if (token.size() < 7 || token.size() > 40 || token.size() > head.size()) continue;
        bool hex = true;
        for (const char c : token) hex = hex && hex_digit(c);
        if (hex && head.starts_with(token)) return true;
    }
    return false;
}

std::optional<FoundVerdict> verdict_of(const Json& comments, std::string_view head, const pipelines::Mr& request,
                                       const std::optional<std::string>& me) {
    // Without the signed-in user no comment can be told from a forgery.
    if (!comments.is_array() || !me || me->empty()) return std::nullopt;
    for (const Json& entry : comments) {
        const std::string body = forge_read::text(entry, "body");
        const auto word = verdict_word(body);
        // A newer comment that fails a test is passed over, so an older verdict naming the head
        // can still count. Among those that qualify, the newest decides.
        if (!word || !names_head(body, head)) continue;
        std::string author;
        // The login is accepted under "username" or, failing that, "login". With neither, the
        // author stays empty and the comment is dropped.
        if (const Json* who = forge_read::member(entry, "author")) {
            if (const Json* u = forge_read::member(*who, "username"); u && u->is_string())
                author = u->get<std::string>();
            else if (const Json* l = forge_read::member(*who, "login"); l && l->is_string())
                author = l->get<std::string>();
        }
        if (author.empty() || !same_login(author, *me)) continue;
        // At this point the comment's author is the signed-in user, so this asks whether the
        // request is their own. A request whose author is unknown passes.
        if (!request.agent && !request.author.empty() && same_login(request.author, author)) continue;
        std::string at;
        if (const Json* c = forge_read::member(entry, "created_at"); c && c->is_string())
            at = c->get<std::string>();
        else if (const Json* c2 = forge_read::member(entry, "createdAt"); c2 && c2->is_string())
            at = c2->get<std::string>();
        // The time may be empty, when neither spelling of the key holds a string; the verdict
        // counts all the same.
        return FoundVerdict{*word, author, at};
    }
    return std::nullopt;
}

}  // namespace corvex::pr_review
