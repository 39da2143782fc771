#include "rights/builds.hpp"

#include <algorithm>

#include "base/blake3.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "git/facts.hpp"
#include "rights/base_ref.hpp"
#include "rights/folders.hpp"
#include "rights/spelling.hpp"

namespace corvex::rights {

namespace {

constexpr std::uintmax_t kMaxConfigBytes = 1u << 20;

bool drive_path(std::string_view p) {
    return p.size() >= 3 && text::is_ascii_alpha(p[0]) && p[1] == ':' && p[2] == '/';
}

// The plain spelling without trailing "/", when it can name a build folder.
std::optional<std::string> usable(std::string_view path) {
    std::string p = plain_path(path);
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty() || !(p.front() == '/' || drive_path(p))) return std::nullopt;
    if (p.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) return std::nullopt;
    for (std::size_t start = 0; start <= p.size();) {
        std::size_t slash = p.find('/', start);
        std::string_view part = std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos
                                                                                             : slash - start);
        if (part == "..") return std::nullopt;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return p;
}

std::string digits16(std::string_view text) { return blake3::hex(blake3::hash(text)).substr(0, 16); }

// After `pos` in `line`: optional white space, an optional quote, `key`,
// an optional quote, optional white space and "=".
bool key_then_equals(std::string_view line, std::size_t pos, std::string_view key) {
    auto skip_ws = [&] {
        while (pos < line.size() && text::is_ascii_space(line[pos])) ++pos;
    };
    auto skip_quote = [&] {
        if (pos < line.size() && (line[pos] == '"' || line[pos] == '\'')) ++pos;
    };
    skip_ws();
    skip_quote();
    if (line.substr(pos, key.size()) != key) return false;
    pos += key.size();
    skip_quote();
    skip_ws();
    return pos < line.size() && line[pos] == '=';
}

bool file_sets(const fs::path& file, std::string_view key) {
    auto bytes = state_file::read_bytes(file, kMaxConfigBytes, state_file::Links::Follow);
    if (!bytes || !*bytes || !utf8::valid(**bytes)) return false;
    std::string_view text = **bytes;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (config_line_sets(line, key)) return true;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return false;
}

}  // namespace

std::optional<std::string> build_key(std::string_view path) {
    auto p = usable(path);
    if (!p) return std::nullopt;
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= p->size();) {
        std::size_t slash = p->find('/', start);
        std::string_view part = std::string_view(*p).substr(start, slash == std::string::npos ? std::string::npos
                                                                                              : slash - start);
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.empty()) return std::nullopt;
    std::string_view last = parts.back();
    std::string base;
    if (last == ".git") {
        base = parts.size() >= 2 ? std::string(parts[parts.size() - 2]) : std::string("project");
    } else {
        base = std::string(last);
        if (base.ends_with(".git")) base.resize(base.size() - 4);
    }
    std::string name;
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < base.size() && chars < 40; ++chars) {
        const std::size_t at = pos;
        auto c = utf8::next(base, pos);
        const char b = base[at];
        const bool keep = c && *c < 0x80 && (text::is_ascii_alnum(b) || b == '-' || b == '.' || b == '_');
        name += keep ? b : '-';
    }
    const std::size_t lead = name.find_first_not_of("-.");
    name = lead == std::string::npos ? std::string() : name.substr(lead);
    if (name.empty()) name = "project";
    std::string hashed = *p;
    if (drive_path(*p)) {
        name = utf8::lower(name);
        hashed = utf8::lower(*p);
    }
    return name + "-" + digits16(hashed);
}

std::optional<std::string> worktree_build_key(std::string_view common, std::string_view worktree) {
    auto project = build_key(common);
    if (!project) return std::nullopt;
    auto w = usable(worktree);
    if (!w) return std::nullopt;
    if (drive_path(*w)) *w = utf8::lower(*w);
    const std::string name = project->substr(0, project->rfind('-'));
    return name + "-" + digits16(*project + "\n" + *w);
}

bool build_key_shaped(std::string_view name) {
    if (name.empty() || name.front() == '-' || name.front() == '.') return false;
    const std::size_t dash = name.rfind('-');
    if (dash == std::string_view::npos || dash == 0 || name.size() - dash - 1 != 16) return false;
    for (char c : name.substr(dash + 1)) {
        if (!(text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

std::optional<fs::path> cargo_home(const std::function<std::optional<std::string>(std::string_view)>& lookup) {
    if (auto home = lookup("CARGO_HOME"); home && !home->empty()) return fs::path(*home);
    // A relative home counts as none.
    if (auto home = lookup("HOME"); home && home->starts_with('/')) return fs::path(*home) / ".cargo";
    return std::nullopt;
}

bool config_line_sets(std::string_view line, std::string_view key) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_ascii(line);
    if (line.empty() || line.front() == '#') return false;
    if (auto eq = line.find('='); eq != std::string_view::npos) {
        std::string before;
        for (char c : line.substr(0, eq)) {
            if (!text::is_ascii_space(c) && c != '"' && c != '\'') before += c;
        }
        if (before == key || before.ends_with("." + std::string(key))) return true;
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((line[i] == '{' || line[i] == ',') && key_then_equals(line, i + 1, key)) return true;
    }
    return false;
}

bool cargo_config_sets(const std::optional<fs::path>& project, const std::optional<fs::path>& home,
                       std::string_view key) {
    if (project) {
        for (fs::path dir = *project;; dir = dir.parent_path()) {
            if (file_sets(dir / ".cargo" / "config.toml", key) || file_sets(dir / ".cargo" / "config", key)) return true;
            if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        }
    }
    if (home && (file_sets(*home / "config.toml", key) || file_sets(*home / "config", key))) return true;
    return false;
}

bool target_dir_configured(const std::optional<fs::path>& project, const std::optional<fs::path>& home) {
    return cargo_config_sets(project, home, "target-dir");
}

Result<fs::path> local_build_dir(const fs::path& data_dir, const std::string& worktree_folder) {
    auto common_text = git_answer(worktree_folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (!common_text) return fail("not a git repository");
    std::error_code ec;
    const fs::path common = fs::canonical(*common_text, ec);
    if (ec || !utf8::valid(common.string())) return fail("not a git repository");

    std::string top_text = worktree_folder;
    if (auto prefix = git_answer(worktree_folder, {"rev-parse", "--show-prefix"})) {
        if (auto top = git::top_in_spelling(worktree_folder, *prefix, false)) top_text = *top;
    }
    while (!top_text.empty() && (top_text.back() == '/' || top_text.back() == '\\')) top_text.pop_back();
    if (top_text.empty() || top_text.front() != '/') return fail("the project's build folder would overlap the worktree");
    fs::path top = fs::canonical(top_text, ec);
    if (ec) top = top_text;

    auto key = worktree_build_key(common.string(), top.string());
    if (!key) return fail("no git repository for a build folder");

    TRY_VOID(private_dir(data_dir));
    const fs::path data = fs::canonical(data_dir, ec);
    if (ec) return fail(ec.message());
    const fs::path build = data / "builds" / *key;
    if (path_within(build, top) || path_within(top, data / "builds"))
        return fail("the project's build folder would overlap the worktree");

    TRY(fs::path builds, jail::child(data, "builds"));
    TRY(fs::path keyed, jail::child(builds, *key));
    TRY(fs::path target, jail::child(keyed, "cargo-target"));
    TRY_VOID(no_links_below(target, 2));
    jail::touch(keyed);
    return fs::path(plain_native(keyed.string()));
}

}  // namespace corvex::rights
