/*
 * Turns the build files of a folder into commands that can be typed into a shell. Discovery lists
 * the folder once through the given place; the npm, make and just finders check that listing for
 * their file names before they read anything. All finders append to one vector, which fixes the
 * order of the answer, and a final sweep drops what cannot be typed. The make and just readers are
 * line scanners, not full parsers: they take names from unindented lines, before the first colon.
 * The local place serves the same calls from this computer's file system.
 */
#include "platform/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace corvex::run {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxScripts = 60;
constexpr size_t kMaxCargoDirs = 40;
constexpr size_t kMaxMakeNames = 60;
constexpr size_t kMaxRecipes = 60;

std::string join(const std::string& folder, std::string_view name) {
    return (fs::path(folder) / fs::path(name)).string();
}

using text::is_ascii_alpha;
using text::is_ascii_alnum;
using text::is_ascii_space;
using text::trim_ascii;

// Runs of white space count as one separator, so no word is empty. The views point into `s`.
std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_ascii_space(s[i])) ++i;
        size_t b = i;
        while (i < s.size() && !is_ascii_space(s[i])) ++i;
        if (i > b) out.push_back(s.substr(b, i - b));
    }
    return out;
}

// A file of the folder as text; none when it is missing, unreadable, too
// large or not UTF-8.
std::optional<std::string> read_text(const Place& place, const std::string& folder, std::string_view name) {
    auto bytes = place.read_all(join(folder, name), kReadLimit);
    if (!bytes || !utf8::valid(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

void npm_targets(const Place& place, const std::string& folder, const std::set<std::string>& files,
                 std::vector<Target>& out) {
    if (!files.contains("package.json")) return;
    auto text = read_text(place, folder, "package.json");
    if (!text) return;
    std::string pm = "npm";
    // The lock file picks the manager and the first match wins: with both pnpm-lock.yaml and
    // yarn.lock present, "build" becomes "pnpm run build". The target's kind stays "npm" whichever
    // manager is chosen.
    if (files.contains("pnpm-lock.yaml")) {
        pm = "pnpm";
    } else if (files.contains("yarn.lock")) {
        pm = "yarn";
    } else if (files.contains("bun.lockb") || files.contains("bun.lock")) {
        pm = "bun";
    }
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return;
    const Json doc = std::move(*parsed);
    auto scripts = doc.find("scripts");
    if (scripts == doc.end() || !scripts->is_object()) return;
    size_t taken = 0;
    for (auto it = scripts->begin(); it != scripts->end() && taken < kMaxScripts; ++it) {
        const std::string& key = it.key();
        // A leading dash would make the name read as an option, and `arg` cannot prevent that
        // because it leaves '-' unquoted. Skipped entries do not count towards the cap.
        if (!it.value().is_string() || key.empty() || key.starts_with("-")) continue;
        // Hooks of another script (prebuild beside build) run with it.
        bool hook = false;
        for (std::string_view prefix : {"pre", "post"}) {
            if (key.starts_with(prefix)) {
                // The prefix alone is not enough: "prebuild" is dropped when "build" exists, while
                // "prettier" stays unless there is a script called "ttier".
                std::string rest = key.substr(prefix.size());
                if (scripts->contains(rest)) hook = true;
            }
        }
        if (hook) continue;
        out.push_back({"npm", key, pm + " run " + arg(key), "package.json"});
        ++taken;
    }
}

// Keeps out pattern rules and variables, since "%.o" and "$(OBJ)" fail on their first character.
// The same test rules out a leading dash, which make would read as an option.
bool make_name(std::string_view w) {
    if (w.empty() || !is_ascii_alnum(w.front())) return false;
    return std::all_of(w.begin(), w.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == '/'; });
}

// The first of `names` that the folder holds, or "".
std::string first_present(const std::set<std::string>& files, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (files.contains(name)) return name;
    }
    return {};
}

void make_targets(const Place& place, const std::string& folder, const std::set<std::string>& files,
                  std::vector<Target>& out) {
    // The order in which GNU make itself looks for its file, so the names listed are those that
    // plain "make" would find.
    const std::string file = first_present(files, {"GNUmakefile", "makefile", "Makefile"});
    if (file.empty()) return;
    auto text = read_text(place, folder, file);
    if (!text) return;
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (auto line : text::lines(*text)) {
        if (names.size() >= kMaxMakeNames) break;
        // Tab-indented lines are the commands of a rule, and a leading dot marks special targets
        // such as .PHONY.
        if (line.empty() || line[0] == '\t' || line[0] == ' ' || line[0] == '#' || line[0] == '.') continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto after = line.substr(colon + 1);
        // Assignments also hold a colon: "CC := gcc" leaves "= gcc" after it, and "CC ::= gcc"
        // leaves ":= gcc".
        if (after.starts_with("=") || after.starts_with(":=")) continue;
        auto head = line.substr(0, colon);
        if (head.find('=') != std::string_view::npos) continue;
        for (auto w : split_ws(head)) {
            // One rule can name several targets, so "all test: deps" yields both. `seen` drops
            // repeats while `names` keeps the order of the file.
            if (make_name(w) && seen.insert(std::string(w)).second) names.emplace_back(w);
        }
    }
    for (const auto& n : names) out.push_back({"make", n, "make " + arg(n), file});
}

// Words of a recipe's parameter list, split at white space outside quotes.
std::vector<std::string> parameters(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    char quote = 0;
    for (char c : s) {
        if (quote) {
            cur.push_back(c);
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
            cur.push_back(c);
        } else if (is_ascii_space(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // An unclosed quote is no error: the rest of the text, spaces included, becomes the last word.
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// The first character must be a letter, which also leaves out names such as "_helper" that just
// treats as private.
bool recipe_name(std::string_view w) {
    if (w.empty() || !is_ascii_alpha(w.front())) return false;
    return std::all_of(w.begin(), w.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

void just_targets(const Place& place, const std::string& folder, const std::set<std::string>& files,
                  std::vector<Target>& out) {
    const std::string file = first_present(files, {"justfile", "Justfile", ".justfile"});
    if (file.empty()) return;
    auto text = read_text(place, folder, file);
    if (!text) return;
    std::vector<std::string> names;
    std::set<std::string> seen;
    // Set by an attribute line and used up by the next line that is neither blank, indented nor a
    // comment. Every path past the attribute test must reset it, or a later public recipe would be
    // hidden.
    bool private_flag = false;
    for (auto line : text::lines(*text)) {
        if (names.size() >= kMaxRecipes) break;
        if (line.empty() || line[0] == '\t' || line[0] == ' ' || line[0] == '#') continue;
        if (line[0] == '[') {
            if (line.find("private") != std::string_view::npos) private_flag = true;
            continue;
        }
        auto words = split_ws(line);
        if (!words.empty()) {
            static const std::set<std::string_view> kNotRecipes = {"set",    "mod",    "mod?",   "alias",
                                                                   "export", "import", "import?"};
            // These need their own test because a colon can occur in them without a following '=',
            // as in import 'a:b.just', which would otherwise pass for a recipe.
            if (kNotRecipes.contains(words[0])) {
                private_flag = false;
                continue;
            }
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || line.substr(colon + 1).starts_with("=")) {
            private_flag = false;
            continue;
        }
        auto head = line.substr(0, colon);
        while (head.starts_with("@")) head.remove_prefix(1);
        auto head_words = split_ws(head);
        if (head_words.empty()) {
            private_flag = false;
            continue;
        }
        std::string_view name = head_words[0];
        // `name` is the first word of `head`, so the first match is the word itself and the rest
        // is its parameter list.
        auto name_end = head.find(name) + name.size();
        bool required = false;
        // A recipe that needs an argument cannot run from its bare name. "build mode='a b':" is
        // kept, as its quoted default stays one word holding '='; "deploy host:" is left out. A
        // "*" parameter accepts no arguments at all, so it does not count as required.
        for (const auto& p : parameters(trim_ascii(head.substr(name_end)))) {
            if (p.find('=') == std::string::npos && !p.starts_with("*") && !p.starts_with("$")) required = true;
        }
        // The insertion comes last, so a name turned down by the earlier tests is not recorded as
        // seen.
        if (recipe_name(name) && !private_flag && !required && seen.insert(std::string(name)).second) {
            names.emplace_back(name);
        }
        private_flag = false;
    }
    for (const auto& n : names) out.push_back({"just", n, "just " + arg(n), file});
}

}  // namespace

Json Target::to_json() const {
    Json j = Json::object();
    j["kind"] = kind;
    j["name"] = name;
    j["command"] = command;
    j["source"] = source;
    return j;
}

std::string arg(std::string_view word) {
    auto plain = [](char c) {
        return is_ascii_alnum(c) || std::string_view("_-.:/@+=,").find(c) != std::string_view::npos;
    };
    // The empty word must be quoted too, as it would otherwise vanish from the command line. A
    // leading dash passes unchanged, so callers have to rule it out where it matters.
    if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped
            // quote added and the quoting reopened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

bool typeable(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters below 0x20 without this cast.
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return false;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (b == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

Result<std::vector<Target>> discover(const Place& place, const std::string& folder) {
    // A listing error ends discovery here; later read failures are swallowed by the finders.
    TRY(auto entries, place.list(folder));
    std::set<std::string> files;
    std::vector<std::string> dirs;
    for (const auto& e : entries) {
        if (e.file) files.insert(e.name);
        if (e.dir) dirs.push_back(e.name);
    }

    std::vector<std::string> members;
    // A manifest in the folder itself stands for everything, so subfolders are examined only
    // without one.
    if (!files.contains("Cargo.toml")) {
        std::vector<std::string> examined, manifests;
        for (const auto& d : dirs) {
            // Counts examined folders only; the skipped ones below do not use up the cap.
            if (examined.size() >= kMaxCargoDirs) break;
            if (d.starts_with(".") || d == "dist" || d == "build" || d == "target" || d == "node_modules") continue;
            examined.push_back(d);
            manifests.push_back((fs::path(folder) / d / "Cargo.toml").string());
        }
        if (!manifests.empty()) {
            auto metas = place.stat_many(manifests);
            // `examined` and `manifests` grow together, so record i describes folder i. The second
            // bound covers a place that answers with fewer records than asked.
            for (size_t i = 0; i < examined.size() && i < metas.size(); ++i) {
                if (metas[i].exists && !metas[i].dir) members.push_back(examined[i]);
            }
        }
    }
    auto cargo_members = [&](std::vector<Target>& out) {
        for (const auto& m : members) {
            std::string source = m + "/Cargo.toml";
            out.push_back({"cargo", "test (" + m + ")", "cargo test --manifest-path " + arg(source), source});
        }
    };

    std::vector<Target> out;
    if (files.empty()) {
        cargo_members(out);
    } else {
        npm_targets(place, folder, files, out);
        if (files.contains("Cargo.toml")) {
            out.push_back({"cargo", "test", "cargo test", "Cargo.toml"});
        } else {
            cargo_members(out);
        }
        make_targets(place, folder, files, out);
        just_targets(place, folder, files, out);
    }
    // Script keys and folder names can hold a line break, which would submit the command halfway
    // when typed into a shell. The check runs on the finished command because quoting keeps such
    // characters.
    std::erase_if(out, [](const Target& t) { return !typeable(t.name) || !typeable(t.command); });
    return out;
}

Result<std::vector<Place::Entry>> LocalPlace::list(const std::string& folder) const {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(Error::from_errno(ec.value(), folder));
    std::vector<Entry> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(Error::from_errno(ec.value(), folder));
        std::error_code sec;
        // Follows symbolic links, so a link to a file counts as a file. An entry whose status
        // cannot be read stays in the list with both flags false.
        auto st = it->status(sec);
        out.push_back({it->path().filename().string(), fs::is_directory(st), fs::is_regular_file(st)});
    }
    // The system returns entries in no particular order. The comparison is by bytes, so "Zoo"
    // comes before "app".
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

std::vector<Place::Meta> LocalPlace::stat_many(const std::vector<std::string>& paths) const {
    std::vector<Meta> out;
    out.reserve(paths.size());
    for (const auto& p : paths) {
        struct stat st{};
        bool ok = ::stat(p.c_str(), &st) == 0;
        out.push_back({p, ok, ok && S_ISDIR(st.st_mode)});
    }
    return out;
}

Result<std::string> LocalPlace::read_all(const std::string& path, std::uint64_t limit) const {
    // Without O_NONBLOCK, opening a named pipe would wait for a writer; with it the open returns
    // and the regular-file test below turns the pipe away.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(Error::from_errno(errno, path));
    struct stat st{};
    // Asks the open descriptor, not the path, so the type and size belong to the very file that is
    // read, even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno, path));
    if (!S_ISREG(st.st_mode)) return fail(Error::from_errno(EINVAL, path));
    if (static_cast<std::uint64_t>(st.st_size) > limit) return fail("too large", path);
    // The limit is passed on again because the file can grow after its size was taken; EFBIG then
    // gives the same "too large" answer as the earlier check.
    auto out = state_file::read_all(fd.get(), limit);
    if (!out && out.error() == EFBIG) return fail("too large", path);
    if (!out) return fail(Error::from_errno(out.error(), path));
    return std::move(*out);
}



}  // namespace corvex::run
