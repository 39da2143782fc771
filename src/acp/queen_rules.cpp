/*
 * Judges a governed session's command by its words and answers with a refusal sentence, or with
 * nothing when no rule matches. refuse_command() hands the argument list to judge_words(), which
 * scans it for known programs; where one is a shell or eval, the text it would run goes to
 * judge_text(), is split by plain_words() and returns to judge_words() one level deeper. A text
 * that cannot be split, or lies too deep, is refused rather than let through. The command rules
 * keep no state between calls.
 */
#include "acp/queen_rules.hpp"

#include "base/text.hpp"

namespace corvex::queen_agent {

namespace {

// A shell's text handed on inside a shell's text: judged up to this depth,
// refused beyond.
constexpr int kMaxDepth = 8;

// Drops the folder and the case, so "/usr/bin/Git" becomes "git" and one comparison covers both
// spellings.
std::string program_name(std::string_view word) {
    if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
    return text::lower_ascii(word);
}

bool is_shell(std::string_view name) {
    for (std::string_view s : {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "fish", "busybox"}) {
        if (name == s) return true;
    }
    return false;
}

// Options of git that take the next word as their value.
bool git_option_with_value(std::string_view word) {
    for (std::string_view o : {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--exec-path", "--config-env",
                               "--super-prefix"}) {
        if (word == o) return true;
    }
    return false;
}

// Declared ahead because judge_text() and judge_words() call each other; depth is what ends that
// recursion.
std::optional<std::string> judge_words(const std::vector<std::string>& words, int depth);

std::optional<std::string> judge_text(std::string_view text, int depth) {
    // The argument list itself is depth 0, so texts at depths 1 to 8 are judged and one at depth 9
    // is refused before it is split.
    if (depth > kMaxDepth) return std::string(kOpaqueRefusal);
    auto words = plain_words(text);
    if (!words) return std::string(kOpaqueRefusal);
    return judge_words(*words, depth);
}

std::optional<std::string> judge_words(const std::vector<std::string>& words, int depth) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string name = program_name(words[i]);
        if (name == "git") {
            for (std::size_t j = i + 1; j < words.size(); ++j) {
                if (git_option_with_value(words[j])) {
                    // Steps over the option's value: in "git -C init status" the word "init" is a
                    // folder, not the subcommand. If the option is the last word, j passes the end
                    // and the loop stops.
                    ++j;
                    continue;
                }
                // A form such as "--git-dir=x" carries its value in the same word, so nothing more
                // is skipped.
                if (words[j].starts_with("-")) continue;
                if (words[j] == "init") return std::string(kGitRefusal);
                // The first word that is no option settles this "git", but the outer loop still
                // looks at the words after it.
                break;
            }
        } else if (name == "cor-vex") {
            std::vector<std::string_view> plain;
            for (std::size_t j = i + 1; j < words.size() && plain.size() < 2; ++j) {
                if (!words[j].starts_with("-")) plain.push_back(words[j]);
            }
            if (plain.size() == 2 && plain[0] == "cloud" &&
                (plain[1] == "connect" || plain[1] == "sync" || plain[1] == "link")) {
                return std::string(kLinkRefusal);
            }
        } else if (is_shell(name)) {
            // Every "-c" after a shell hands the next word to it as a text.
            for (std::size_t j = i + 1; j + 1 < words.size(); ++j) {
                if (words[j] != "-c") continue;
                // Only a refusal ends the scan; an accepted text lets the search go on to a later
                // "-c". For "sh -c 'git init'" the text "git init" is judged at depth 1 and gives
                // kGitRefusal.
                if (auto refused = judge_text(words[j + 1], depth + 1)) return refused;
            }
        } else if (name == "eval") {
            // eval joins its arguments with spaces and parses the result again, so the words are
            // put back into one text here. A bare "eval" gives an empty text, which has no words
            // and is not refused.
            std::string joined;
            for (std::size_t j = i + 1; j < words.size(); ++j) {
                if (!joined.empty()) joined.push_back(' ');
                joined += words[j];
            }
            if (auto refused = judge_text(joined, depth + 1)) return refused;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> plain_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    auto finish = [&] {
        // Goes by in_word, not by the length of the word, so that a quoted empty argument ('')
        // still counts as a word.
        if (in_word) words.push_back(std::move(word));
        word.clear();
        in_word = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            finish();
            continue;
        }
        if (c == '#' && !in_word) break;  // a comment: the shell runs nothing of the rest
        switch (c) {
        case '\'': {
            const auto close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            // Nothing is special between single quotes, and the word stays open after them: 'a b'c
            // gives the single word "a bc".
            word.append(text.substr(i + 1, close - i - 1));
            in_word = true;
            i = close;
            continue;
        }
        case '"': {
            std::size_t j = i + 1;
            for (; j < text.size() && text[j] != '"'; ++j) {
                const char d = text[j];
                if (d == '$' || d == '`') return std::nullopt;
                if (d == '\\' && j + 1 < text.size()) {
                    const char e = text[j + 1];
                    if (e == '$' || e == '`' || e == '"' || e == '\\') {
                        word.push_back(e);
                        ++j;
                        continue;
                    }
                    if (e == '\n') {
                        ++j;
                        continue;
                    }
                }
                // A backslash before any other character stays in the word, as the shell keeps it
                // inside double quotes.
                word.push_back(d);
            }
            if (j >= text.size()) return std::nullopt;
            in_word = true;
            i = j;
            continue;
        }
        case '\\':
            if (i + 1 >= text.size()) return std::nullopt;
            // A backslash before a newline joins two lines: it adds nothing and neither starts nor
            // ends a word.
            if (text[i + 1] == '\n') {
                ++i;
                continue;
            }
            word.push_back(text[++i]);
            in_word = true;
            continue;
        // Operators, substitutions, expansions, redirections and patterns:
        // what runs is not these words.
        case '\n': case '\r': case ';': case '&': case '|': case '(': case ')': case '<': case '>':
        case '$': case '`': case '*': case '?': case '[': case '{': case '}':
            return std::nullopt;
        default:
            // The cast matters where char is signed: without it the bytes of non-ASCII text would
            // be negative and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
            if (c == '=' && !in_word) return std::nullopt;  // zsh's "=name" is the program's path
            word.push_back(c);
            in_word = true;
        }
    }
    finish();
    return words;
}

std::optional<std::string> judge_command(const std::vector<std::string>& argv) { return judge_words(argv, 0); }

std::optional<std::string> refuse_command(const agents::SessionRules& rules, const std::vector<std::string>& argv) {
    if (!rules.governed) return std::nullopt;
    return judge_command(argv);
}

std::optional<std::string> refuse_write(const agents::SessionRules& rules, const std::filesystem::path& cwd,
                                        const std::string& path) {
    if (!rules.governed) return std::nullopt;
    // A missing judge refuses instead of allowing, and also keeps the empty function from being
    // called, which would throw.
    if (!rules.judge_write) return std::string(kNoWriteRule);
    return rules.judge_write(cwd, path);
}

}  // namespace corvex::queen_agent
