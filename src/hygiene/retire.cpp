#include "hygiene/retire.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/blake3.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "command/call.hpp"

namespace corvex::hygiene {
namespace {

constexpr std::string_view kTagPrefix = "corvex.cloud.session-agent.v1|";
constexpr std::size_t kBaseChars = 32;
constexpr std::size_t kTaggedChars = 22;

// RFC 4648 base32 in lower case, without "=" fill.
std::string base32(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31u]);
            bits -= 5;
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31u]);
    return out;
}

void trim_dashes_end(std::string& s) {
    while (!s.empty() && s.back() == '-') s.pop_back();
}

// The agent program's name as a worker's host_app records it.
std::optional<std::string_view> required_app(std::string_view host) {
    struct Row {
        std::string_view name;
        std::string_view app;
    };
    static constexpr Row kRows[] = {
        {"codex", "codex"},           {"codex-cli", "codex"},         {"codex-mcp-client", "codex"},
        {"claude", "claude-code"},    {"claude-code", "claude-code"}, {"claude code", "claude-code"},
        {"cursor", "cursor"},         {"cursor-agent", "cursor"},     {"cursor-vscode", "cursor"},
        {"gemini", "gemini-cli"},     {"gemini-cli", "gemini-cli"},   {"copilot", "copilot"},
        {"gh copilot", "copilot"},    {"github-copilot", "copilot"},  {"opencode", "opencode"},
    };
    for (const auto& row : kRows) {
        if (row.name == host) return row.app;
    }
    return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> text_or_null(const Json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", command::describe_json_value(*it)));
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::optional<std::string> session_tag(std::string_view session) {
    auto id = utf8::trim(session);
    if (id.empty()) return std::nullopt;
    blake3::Hasher h;
    h.update(kTagPrefix);
    h.update(id);
    auto digest = h.finalize();
    return base32(digest).substr(0, 8);
}

std::string norm_role(std::string_view role) {
    // Full case mapping: the capital I with a dot lower-cases to i and a
    // combining dot, which the C library's one-character mapping cannot say.
    std::string expanded;
    std::size_t pos = 0;
    const std::string text = utf8::lossy(role);
    while (auto c = utf8::next(text, pos)) {
        if (*c == U'\u0130') {
            expanded += "i\u0307";
        } else {
            utf8::append(expanded, *c);
        }
    }
    const std::string lowered = utf8::lower(expanded);
    std::string out;
    for (char c : lowered) {
        if ((c >= 'a' && c <= 'z') || text::is_ascii_digit(c)) {
            out.push_back(c);
        } else if (out.empty() || out.back() != '-') {
            // Each byte of a longer character lands here too; they fold into one "-".
            out.push_back('-');
        }
    }
    auto first = out.find_first_not_of('-');
    out = first == std::string::npos ? std::string() : out.substr(first);
    trim_dashes_end(out);
    if (out.size() > kBaseChars) out.resize(kBaseChars);
    trim_dashes_end(out);
    return out.empty() ? "general" : out;
}

std::string tagged_base(std::string_view base) {
    std::string out(base.substr(0, std::min(base.size(), kTaggedChars)));
    trim_dashes_end(out);
    return out;
}

std::optional<std::string> role_tag(std::string_view role) {
    auto at = role.rfind("-s");
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    auto tag = role.substr(at + 2);
    if (tag.size() != 8) return std::nullopt;
    for (char c : tag) {
        if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return std::nullopt;
    }
    return std::string(tag);
}

std::expected<Use, std::string> Use::from_json(const Json& doc) {
    if (!doc.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct Use", command::describe_json_value(doc)));
    Use use;
    auto host = text_or_null(doc, "host");
    if (!host) return std::unexpected(host.error());
    auto role = text_or_null(doc, "role");
    if (!role) return std::unexpected(role.error());
    auto session = text_or_null(doc, "session");
    if (!session) return std::unexpected(session.error());
    use.host = std::move(*host);
    use.role = std::move(*role);
    use.session = std::move(*session);
    return use;
}

bool uses(const Use& use, const BookWorker& worker) {
    if (use.host) {
        const std::string name = text::lower_ascii(utf8::trim(*use.host));
        if (auto app = required_app(name); app && worker.host_app != *app) return false;
    }
    const std::string base = norm_role(use.role.value_or(""));
    if (use.session && !utf8::trim(*use.session).empty())
        return worker.role == tagged_base(base) + "-s" + *session_tag(*use.session);
    if (worker.role == base) return true;
    if (!role_tag(worker.role)) return false;
    return std::string_view(worker.role).substr(0, worker.role.rfind("-s")) == tagged_base(base);
}

RetireCount report_retire(const std::string& name, const std::vector<std::string>& ids,
                          const std::expected<Failures, std::string>& outcome) {
    RetireCount count;
    if (!outcome) {
        std::fprintf(stderr, "hygiene: retiring %zu worker(s) on %s failed twice: %s\n", ids.size(), name.c_str(),
                     outcome.error().c_str());
        count.failed = ids.size();
        return count;
    }
    for (const auto& [id, why] : *outcome)
        std::fprintf(stderr, "hygiene: retiring %s on %s failed twice: %s\n", id.c_str(), name.c_str(), why.c_str());
    for (const auto& id : ids) {
        bool failed = std::any_of(outcome->begin(), outcome->end(), [&](const auto& f) { return f.first == id; });
        if (!failed) count.retired.push_back(id);
    }
    count.failed = outcome->size();
    return count;
}

Retired retire_session(Machine& on, std::string_view session, const std::vector<Use>& keep,
                       std::uint64_t closed_at) {
    Retired out;
    auto tag = session_tag(session);
    if (!tag) return out;
    auto read = on.read();
    if (!read) {
        out.error = read.error();
        return out;
    }
    std::vector<std::string> candidates;
    for (const auto& w : book(read->text)) {
        if (w.host_app == "cor-vex" || !valid_id(w.worker_id) || w.time > closed_at) continue;
        if (role_tag(w.role) != tag) continue;
        if (std::any_of(keep.begin(), keep.end(), [&](const Use& u) { return uses(u, w); })) continue;
        if (std::find(candidates.begin(), candidates.end(), w.worker_id) != candidates.end()) continue;
        candidates.push_back(w.worker_id);
    }
    if (candidates.empty()) return out;
    if (!read->retire) {
        tell_missing(on.key());
        out.error = "unsupported";
        return out;
    }
    const std::string name = machine_name(on.key());
    auto outcome = on.retire(candidates);
    auto count = report_retire(name, candidates, outcome);
    if (!outcome) {
        for (const auto& id : candidates) out.failed.emplace_back(id, outcome.error());
    } else {
        out.failed = *outcome;
    }
    out.retired = std::move(count.retired);
    if (!out.retired.empty()) {
        std::string ids;
        for (const auto& id : out.retired) ids += (ids.empty() ? "" : " ") + id;
        std::fprintf(stderr, "hygiene: session closed on %s: retired %s\n", name.c_str(), ids.c_str());
    }
    return out;
}

}  // namespace corvex::hygiene
