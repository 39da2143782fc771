#include "git/status.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace corvex::git {

namespace {

// `s` split at single spaces into at most `n` fields, the last keeping the rest.
std::vector<std::string_view> fields(std::string_view s, size_t n) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < n) {
        const auto sp = s.find(' ');
        if (sp == std::string_view::npos) break;
        out.push_back(s.substr(0, sp));
        s.remove_prefix(sp + 1);
    }
    out.push_back(s);
    return out;
}


// The record as text: itself when it is UTF-8 (the common case), else a
// copy with invalid bytes replaced.
std::string_view text_of(std::string_view raw, std::string& scratch) {
    if (utf8::valid(raw)) return raw;
    scratch = utf8::lossy(raw);
    return scratch;
}

std::string one_char(std::string_view xy, size_t i) {
    // Characters, not bytes: a stray multi-byte character stays whole.
    size_t pos = 0;
    for (size_t k = 0; k < i; ++k) {
        if (pos >= xy.size() || !utf8::next(xy, pos)) return ".";
    }
    const size_t start = pos;
    if (pos >= xy.size() || !utf8::next(xy, pos)) return ".";
    return std::string(xy.substr(start, pos - start));
}

void header(Json& branch, std::string_view rest) {
    const auto sp = rest.find(' ');
    const std::string_view key = rest.substr(0, sp);
    const std::string_view value = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    if (key == "branch.oid") branch["oid"] = std::string(value);
    else if (key == "branch.head") branch["head"] = std::string(value);
    else if (key == "branch.upstream") branch["upstream"] = std::string(value);
    else if (key == "branch.ab") {
        size_t i = 0;
        while (i < value.size()) {
            while (i < value.size() && text::is_ascii_space(value[i])) ++i;
            size_t start = i;
            while (i < value.size() && !text::is_ascii_space(value[i])) ++i;
            const std::string_view token = value.substr(start, i - start);
            if (token.size() < 2) continue;
            if (auto n = text::parse_u64(token.substr(1))) {
                if (token.front() == '+') branch["ahead"] = *n;
                else if (token.front() == '-') branch["behind"] = *n;
            }
        }
    }
}

Json untracked_entry(std::string_view path) {
    Json e = Json::object();
    e["path"] = std::string(path);
    e["orig"] = nullptr;
    e["x"] = "?";
    e["y"] = "?";
    e["staged"] = false;
    e["unstaged"] = true;
    e["untracked"] = true;
    e["conflict"] = false;
    e["submodule"] = false;
    e["nest"] = path.ends_with('/');
    return e;
}

Json unmerged_entry(std::string_view path, std::string_view sub) {
    Json e = Json::object();
    e["path"] = std::string(path);
    e["orig"] = nullptr;
    e["x"] = "U";
    e["y"] = "U";
    e["staged"] = false;
    e["unstaged"] = true;
    e["untracked"] = false;
    e["conflict"] = true;
    e["submodule"] = sub.starts_with('S');
    e["nest"] = false;
    return e;
}

}  // namespace

Json entry(std::string_view xy, std::string_view submodule, std::string_view path,
           const std::optional<std::string_view>& orig) {
    const std::string x = one_char(xy, 0);
    const std::string y = one_char(xy, 1);
    Json e = Json::object();
    e["submodule"] = submodule.starts_with('S');
    e["nest"] = false;
    e["path"] = std::string(path);
    e["orig"] = orig ? Json(std::string(*orig)) : Json(nullptr);
    e["x"] = x;
    e["y"] = y;
    e["staged"] = x != ".";
    e["unstaged"] = y != ".";
    e["untracked"] = false;
    e["conflict"] = false;
    return e;
}

StatusEntries status_entries(std::string_view bytes) {
    StatusEntries out;
    out.branch = Json::object();
    out.branch["head"] = nullptr;
    out.branch["oid"] = nullptr;
    out.branch["upstream"] = nullptr;
    out.branch["ahead"] = 0u;
    out.branch["behind"] = 0u;
    out.files = Json::array();

    std::vector<std::string_view> raw;
    for (size_t start = 0;;) {
        const auto nul = bytes.find('\0', start);
        if (nul == std::string_view::npos) {
            raw.push_back(bytes.substr(start));
            break;
        }
        raw.push_back(bytes.substr(start, nul - start));
        start = nul + 1;
    }

    for (size_t i = 0; i < raw.size(); ++i) {
        std::string scratch;
        const std::string_view r = text_of(raw[i], scratch);
        if (r.starts_with("# ")) {
            header(out.branch, r.substr(2));
            continue;
        }
        const std::string_view word = r.substr(0, r.find(' '));
        if (word.size() != 1) continue;
        switch (word.front()) {
        case '1': {
            auto f = fields(r, 9);
            if (f.size() == 9) out.files.push_back(entry(f[1], f[2], f[8], std::nullopt));
            break;
        }
        case '2': {
            auto f = fields(r, 10);
            std::optional<std::string> orig;
            if (i + 1 < raw.size()) {
                orig = utf8::lossy(raw[i + 1]);
                ++i;
            }
            if (f.size() == 10) {
                std::optional<std::string_view> o;
                if (orig) o = *orig;
                out.files.push_back(entry(f[1], f[2], f[9], o));
            }
            break;
        }
        case '?':
            if (r.starts_with("? ")) out.files.push_back(untracked_entry(r.substr(2)));
            break;
        case 'u': {
            auto f = fields(r, 11);
            if (f.size() == 11) out.files.push_back(unmerged_entry(f[10], f[2]));
            break;
        }
        default:
            break;
        }
    }
    return out;
}

}  // namespace corvex::git
