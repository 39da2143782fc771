#include "search/search.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "companion/instance_writes.hpp"
#include "gateway/context.hpp"

namespace corvex::search {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> LATEST{0};

namespace {

constexpr std::size_t kSearchQueryMax = 500;
constexpr std::size_t kSearchIncludeMax = 199;
constexpr std::size_t kSearchContextFiles = 30;
constexpr std::size_t kSearchContextAtOnce = 6;
constexpr std::size_t kSearchNotesMax = 6;
constexpr std::size_t kSearchSymbolLines = 12;
constexpr std::size_t kSearchSemanticLines = 8;
constexpr std::string_view kSearchElement = " \u2208";

bool search_has_control(std::string_view t) {
    std::size_t pos = 0;
    while (pos < t.size()) {
        auto c = utf8::next(t, pos);
        if (c && utf8::is_control(*c)) return true;
    }
    return false;
}

std::string search_first_line(std::string_view t) {
    t = t.substr(0, t.find('\n'));
    if (t.ends_with('\r')) t.remove_suffix(1);
    return std::string(utf8::trim(t));
}

// One leading '+' allowed; digits only; within 64 bits.
std::optional<std::uint64_t> search_number(std::string_view t) {
    if (t.starts_with('+')) {
        t.remove_prefix(1);
        if (t.starts_with('+')) return std::nullopt;
    }
    return text::parse_u64(t);
}

bool search_superseded(std::uint64_t seq) { return seq != 0 && seq != LATEST.load(); }

void search_close_symbol(Found& found, const std::string& path, const std::string& name, std::uint64_t line,
                  const std::string& kind, const std::vector<std::string>& body) {
    Json h = Json::object();
    h["line"] = line;
    h["text"] = body.empty() ? name : body.front();
    h["scope"] = name;
    h["kind"] = kind;
    h["snippet"] = body;
    found.hit(path, std::move(h));
}

}  // namespace

void raise_latest(std::uint64_t seq) {
    std::uint64_t seen = LATEST.load();
    while (seen < seq && !LATEST.compare_exchange_weak(seen, seq)) {
    }
}

void Found::hit(const std::string& path, Json h) {
    for (File& f : files) {
        if (f.path == path) {
            f.hits.push_back(std::move(h));
            return;
        }
    }
    files.push_back(File{path, {std::move(h)}});
}

void Found::note(std::string_view t) {
    t = utf8::trim(t);
    while (t.starts_with('(')) t.remove_prefix(1);
    while (t.ends_with(')')) t.remove_suffix(1);
    t = utf8::trim(t);
    if (t.empty() || notes.size() >= kSearchNotesMax) return;
    if (std::find(notes.begin(), notes.end(), t) != notes.end()) return;
    notes.push_back(utf8::first_chars(t, 200));
}

std::string pattern(std::string_view query, bool regex, bool case_sensitive, bool word) {
    std::string p;
    if (regex) {
        p = std::string(query);
    } else {
        for (char c : query) {
            if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) p += '\\';
            p += c;
        }
    }
    if (word) p = "\\b(?:" + p + ")\\b";
    if (!case_sensitive) p = "(?i)" + p;
    return p;
}

bool path_ok(std::string_view path) {
    if (path.empty() || path.size() > 1023 || path.starts_with('/') || search_has_control(path)) return false;
    std::string_view rest = path;
    while (true) {
        const std::size_t slash = rest.find('/');
        if (rest.substr(0, slash) == "..") return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

std::optional<std::pair<std::uint64_t, std::string>> numbered(std::string_view line) {
    const std::size_t bar = line.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    auto n = search_number(utf8::trim(line.substr(0, bar)));
    if (!n) return std::nullopt;
    return std::pair{*n, std::string(line.substr(bar + 1))};
}

Result<std::pair<std::string, std::string>> tool(std::string_view name, const Json& arguments, const std::string& root) {
    instance::ToolAnswer got = instance::tool_call(name, arguments, root);
    if (auto* result = std::get_if<instance::ToolAnswer::Result>(&got.outcome))
        return std::pair{instance::tool_text(result->value), std::string("service")};
    if (auto* refusal = std::get_if<instance::ToolAnswer::Refusal>(&got.outcome)) {
        std::string_view t = refusal->sentence;
        while (t.starts_with("Error:")) t.remove_prefix(6);
        return fail(utf8::first_chars(utf8::trim(t), 240));
    }
    auto ran = instance::run(context::tool_line(name, arguments, fs::path(root)), fs::path(root));
    if (!ran) return fail(ran.error());
    if (ran->success) return std::pair{std::move(ran->out), std::string("cli")};
    const std::string_view err = utf8::trim(ran->err);
    const std::string_view said = err.empty() ? utf8::trim(ran->out) : err;
    std::string line = search_first_line(said);
    if (said.empty()) line = "Corvex did not answer";
    return fail(utf8::first_chars(utf8::trim(line), 240));
}

void parse_text(Found& found, std::string_view answer, const std::string& root) {
    for (std::string_view line : text::lines(answer)) {
        if (utf8::trim(line).empty()) continue;
        if (line.starts_with('(') || line.starts_with("[hint")) {
            found.note(line);
            continue;
        }
        std::optional<std::pair<std::size_t, std::uint64_t>> first, taken;
        std::size_t digits_end = 0, first_end = 0;
        if (!line.starts_with(' ')) {
            for (std::size_t colon = line.find(':'); colon != std::string_view::npos;
                 colon = line.find(':', colon + 1)) {
                std::size_t end = colon + 1;
                while (end < line.size() && text::is_ascii_digit(line[end])) ++end;
                if (end == colon + 1 || (end < line.size() && line[end] != ' ')) continue;
                auto n = text::parse_u64(line.substr(colon + 1, end - colon - 1));
                if (!n || *n == 0) continue;
                const std::string_view path = line.substr(0, colon);
                if (!path_ok(path)) continue;
                std::error_code ec;
                if (fs::is_regular_file(fs::path(root) / std::string(path), ec)) {
                    taken = std::pair{colon, *n};
                    digits_end = end;
                    break;
                }
                if (!first) {
                    first = std::pair{colon, *n};
                    first_end = end;
                }
            }
        }
        if (!taken && first) {
            taken = first;
            digits_end = first_end;
        }
        if (!taken) {
            if (line.starts_with("\u2500\u2500 ")) continue;
            if (line.find(" matches in ") != std::string_view::npos ||
                line.find(" match in ") != std::string_view::npos)
                continue;
            found.note(line);
            continue;
        }
        std::string_view rest = line.substr(digits_end);
        if (rest.starts_with(' ')) rest.remove_prefix(1);
        Json scope = nullptr;
        if (const std::size_t at = rest.rfind(kSearchElement); at != std::string_view::npos) {
            const std::string_view after = rest.substr(at + kSearchElement.size());
            if (const std::size_t l = after.rfind("@L"); l != std::string_view::npos) {
                // The companion writes " ∈ name@L12"; the blank after the sign is not part of the name.
                const std::string_view name = utf8::trim(after.substr(0, l));
                const std::string_view num = after.substr(l + 2);
                const bool all_digits = !num.empty() && std::all_of(num.begin(), num.end(), text::is_ascii_digit);
                if (!name.empty() && name.find(' ') == std::string_view::npos && all_digits) {
                    scope = std::string(name);
                    rest = rest.substr(0, at);
                }
            }
        }
        Json h = Json::object();
        h["line"] = taken->second;
        h["text"] = std::string(rest);
        h["scope"] = std::move(scope);
        found.hit(std::string(line.substr(0, taken->first)), std::move(h));
    }
}

void parse_symbol(Found& found, std::string_view answer) {
    struct Open {
        std::string path, name, kind;
        std::uint64_t line = 0;
        std::vector<std::string> body;
    };
    std::optional<Open> open;
    for (std::string_view line : text::lines(answer)) {
        const std::string_view lead = text::trim_ascii(line);
        const std::string_view word = lead.substr(0, std::min(lead.size(), lead.find_first_of(" \t")));
        std::optional<Open> header;
        if (const std::size_t hash = word.find('#'); hash != std::string_view::npos && path_ok(word.substr(0, hash))) {
            const std::string_view after = word.substr(hash + 1);
            if (const std::size_t l = after.rfind("@L"); l != std::string_view::npos) {
                if (auto n = search_number(after.substr(l + 2))) {
                    header = Open{std::string(word.substr(0, hash)), std::string(after.substr(0, l)), "", *n, {}};
                    if (const std::size_t paren = line.find('('); paren != std::string_view::npos) {
                        std::string_view kind = line.substr(paren + 1);
                        kind = kind.substr(0, kind.find(','));
                        while (!kind.empty() && (kind.front() == ' ' || kind.front() == '+' || kind.front() == '-'))
                            kind.remove_prefix(1);
                        header->kind = std::string(utf8::trim(kind));
                    }
                }
            }
        }
        if (header) {
            if (open) search_close_symbol(found, open->path, open->name, open->line, open->kind, open->body);
            open = std::move(header);
            continue;
        }
        if (open) {
            if (auto n = numbered(line); n && open->body.size() < kSearchSymbolLines) open->body.push_back(n->second);
            continue;
        }
        const std::string_view t = utf8::trim(line);
        if (t.empty() || t == "---" || line.starts_with("File: ")) continue;
        found.note(line);
    }
    if (open) search_close_symbol(found, open->path, open->name, open->line, open->kind, open->body);
}

void parse_semantic(Found& found, std::string_view answer) {
    struct Open {
        std::string path, name, kind;
        std::uint64_t line = 1;
        double score = 0;
        std::vector<std::string> body;
    };
    std::optional<Open> open;
    double score = 0;
    const auto close = [&] {
        if (!open) return;
        Json h = Json::object();
        h["line"] = open->line;
        h["text"] = open->body.empty() ? open->name : open->body.front();
        h["scope"] = open->name;
        h["kind"] = open->kind;
        h["score"] = std::isfinite(open->score) ? Json(open->score) : Json(nullptr);
        h["snippet"] = open->body;
        found.hit(open->path, std::move(h));
        open.reset();
    };
    bool first_line = true;
    for (std::string_view line : text::lines(answer)) {
        const bool was_first = first_line;
        first_line = false;
        const std::string_view t = utf8::trim(line);
        if (t.starts_with("--- kernel context")) {
            close();
            return;
        }
        if (t.starts_with("--- Result ")) {
            close();
            score = 0;
            const std::string_view rest = t.substr(11);
            if (const std::size_t at = rest.find("score:"); at != std::string_view::npos) {
                std::string_view v = rest.substr(at + 6);
                v = v.substr(0, v.find("score:"));
                v = utf8::trim(v);
                while (!v.empty() && (v.back() == ' ' || v.back() == ')' || v.back() == '-')) v.remove_suffix(1);
                double d = 0;
                auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
                if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) score = d;
            }
            continue;
        }
        if (!open) {
            if (const std::size_t sep = line.find(" :: "); sep != std::string_view::npos) {
                const std::string_view path = utf8::trim(line.substr(0, sep));
                if (path_ok(path)) {
                    const std::string_view rest = line.substr(sep + 4);
                    Open o;
                    o.path = std::string(path);
                    o.name = std::string(utf8::trim(rest.substr(0, rest.find(" ["))));
                    if (const std::size_t lb = rest.find('['); lb != std::string_view::npos) {
                        if (const std::size_t rb = rest.find(']', lb + 1); rb != std::string_view::npos)
                            o.kind = std::string(rest.substr(lb + 1, rb - lb - 1));
                    }
                    if (const std::size_t pl = rest.rfind("(L"); pl != std::string_view::npos) {
                        std::string_view num = rest.substr(pl + 2);
                        num = num.substr(0, num.find_first_of(")-"));
                        o.line = search_number(num).value_or(1);
                    }
                    o.score = score;
                    open = std::move(o);
                    continue;
                }
            }
            if (was_first && line.find("index not built") != std::string_view::npos)
                found.note("The semantic index is not built yet: these results match words, not meaning.");
            continue;
        }
        if (!t.empty() && open->body.size() < kSearchSemanticLines) open->body.emplace_back(line);
    }
    close();
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> windows(std::vector<std::uint64_t> lines) {
    std::sort(lines.begin(), lines.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (std::uint64_t n : lines) {
        const std::uint64_t start = n > 3 ? n - 2 : 1;
        const std::uint64_t end = n + 2;
        if (!out.empty() && out.back().second + 1 >= start) {
            out.back().second = std::max(out.back().second, end);
        } else {
            out.emplace_back(start, end);
        }
    }
    return out;
}

void add_context(const std::string& root, File& file) {
    std::vector<std::uint64_t> lines;
    for (const Json& h : file.hits) {
        if (h.contains("line") && h["line"].is_number_unsigned()) lines.push_back(h["line"].get<std::uint64_t>());
    }
    if (lines.empty()) return;
    std::string mode = "lines:";
    bool first = true;
    for (const auto& [a, b] : windows(lines)) {
        if (!first) mode += ',';
        first = false;
        mode += std::to_string(a) + "-" + std::to_string(b);
    }
    Json args = Json::object();
    args["path"] = file.path;
    args["mode"] = mode;
    args["fresh"] = true;
    auto got = tool("ctx_read", args, root);
    if (!got) return;
    std::map<std::uint64_t, std::string> read;
    for (std::string_view line : text::lines(got->first)) {
        if (auto n = numbered(line)) {
            std::string_view rest = n->second;
            if (rest.starts_with(' ')) rest.remove_prefix(1);
            read[n->first] = std::string(rest);
        }
    }
    for (Json& h : file.hits) {
        if (!h.contains("line") || !h["line"].is_number_unsigned()) continue;
        const std::uint64_t n = h["line"].get<std::uint64_t>();
        Json before = Json::array(), after = Json::array();
        for (std::uint64_t k = n > 3 ? n - 2 : 1; k < n; ++k) {
            if (auto it = read.find(k); it != read.end()) before.push_back(Json::array({k, it->second}));
        }
        for (std::uint64_t k = n + 1; k <= n + 2; ++k) {
            if (auto it = read.find(k); it != read.end()) after.push_back(Json::array({k, it->second}));
        }
        if (auto it = read.find(n); it != read.end()) h["text"] = it->second;
        h["before"] = std::move(before);
        h["after"] = std::move(after);
    }
}

Result<Json> run(std::string_view folder, std::string_view mode, std::string_view query_in, const Json& options,
                 std::uint64_t seq) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(fs::path(std::string(folder)), ec))
        return fail("The project folder is missing.");
    const std::string_view query = utf8::trim(query_in);
    if (query.empty() || query.size() > kSearchQueryMax || search_has_control(query))
        return fail("Type what to search for (one line).");
    const std::string root = utf8::lossy(folder);

    const auto flag = [&](const char* key) {
        return options.is_object() && options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
    };
    std::optional<std::string> include;
    if (options.is_object() && options.contains("include") && options["include"].is_string()) {
        const std::string& raw = options["include"].get_ref<const std::string&>();
        const std::string_view t = utf8::trim(raw);
        if (!t.empty() && t.size() <= kSearchIncludeMax && !search_has_control(t)) include = std::string(t);
    }

    Json args = Json::object();
    if (mode == "text") {
        args["pattern"] = pattern(query, flag("regex"), flag("case"), flag("word"));
        args["max_results"] = 400;
        if (include) args["include"] = *include;
    } else if (mode == "symbol") {
        args["action"] = "symbol";
        args["name"] = std::string(query);
    } else if (mode == "semantic") {
        args["action"] = "semantic";
        args["query"] = std::string(query);
        args["top_k"] = 20;
    } else {
        return fail("Unknown search mode.");
    }

    TRY(auto answer, tool("ctx_search", args, root));
    if (search_superseded(seq)) return fail("superseded");

    Found found;
    if (mode == "text") parse_text(found, answer.first, root);
    else if (mode == "symbol") parse_symbol(found, answer.first);
    else parse_semantic(found, answer.first);

    if (mode == "text") {
        const std::size_t with_context = std::min(found.files.size(), kSearchContextFiles);
        for (std::size_t start = 0; start < with_context; start += kSearchContextAtOnce) {
            if (search_superseded(seq)) return fail("superseded");
            const std::size_t end = std::min(with_context, start + kSearchContextAtOnce);
            std::vector<std::jthread> batch;
            for (std::size_t i = start; i < end; ++i) {
                batch.emplace_back([&root, &file = found.files[i]] { add_context(root, file); });
            }
        }
    }

    std::size_t total = 0;
    Json files = Json::array();
    for (File& f : found.files) {
        total += f.hits.size();
        Json o = Json::object();
        o["path"] = f.path;
        o["hits"] = std::move(f.hits);
        files.push_back(std::move(o));
    }
    Json o = Json::object();
    o["ok"] = true;
    o["root"] = root;
    o["mode"] = std::string(mode);
    o["via"] = answer.second;
    o["total"] = total;
    o["files"] = std::move(files);
    o["notes"] = found.notes;
    return o;
}

}  // namespace corvex::search
