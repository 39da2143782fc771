/*
 * Sends a tool call to the companion by whichever route the place allows and folds the result into
 * one `Cv`. On a host there is one route; here the local service is asked first and the login
 * shell is used when the service gives neither a result nor a refusal. Text and refusals both lose
 * their stale notice on the way out, so callers compare and show plain content. The remaining
 * functions work on text alone and keep no state.
 */
#include "code/gateway.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "companion/instance_writes.hpp"
#include "gateway/context.hpp"

namespace corvex::code {

namespace fs = std::filesystem;

namespace {

bool gw_blank(std::string_view text) { return utf8::trim(text).empty(); }

std::string gw_first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

}  // namespace

Cv corvex_tool(const hostfs::At& at, std::string_view tool, const Json& arguments, const std::string& folder) {
    if (!at.here()) {
        auto ran = at.corvex(fs::path(folder), hostfs::cv::call(tool, folder, arguments));
        if (!ran) return Cv{Cv::Unavailable{}};
        if (ran->code == 0) return Cv{Cv::Text{strip_notice(utf8::lossy(ran->out)), "cli"}};
        // Standard error explains a failure best; when it is blank, the standard output is used so
        // the refusal still has a message.
        return Cv{Cv::Refused{strip_notice(gw_blank(ran->err) ? utf8::lossy(ran->out) : ran->err)}};
    }
    instance::ToolAnswer got = instance::tool_call(tool, arguments, folder);
    if (auto* result = std::get_if<instance::ToolAnswer::Result>(&got.outcome))
        return Cv{Cv::Text{strip_notice(instance::tool_text(result->value)), "service"}};
    if (auto* refusal = std::get_if<instance::ToolAnswer::Refusal>(&got.outcome))
        return Cv{Cv::Refused{strip_notice(refusal->sentence)}};
    // Reached only when the service gave neither a result nor a refusal, so a refused call is
    // never tried again through the shell.
    auto ran = instance::run(context::tool_line(tool, arguments, fs::path(folder)), fs::path(folder));
    if (!ran) return Cv{Cv::Unavailable{}};
    if (ran->success) return Cv{Cv::Text{strip_notice(ran->out), "cli"}};
    // The login shell could not find the companion: no answer, not a refusal.
    if (ran->err.find("cor-vex: command not found") != std::string::npos) return Cv{Cv::Unavailable{}};
    return Cv{Cv::Refused{strip_notice(gw_blank(ran->err) ? ran->out : ran->err)}};
}

Cv corvex_read(const hostfs::At& at, const std::string& folder, const std::string& rel) {
    Json args = Json::object();
    args["path"] = rel;
    args["raw"] = true;
    return corvex_tool(at, "ctx_read", args, folder);
}

std::string strip_notice(std::string_view text) {
    if (!text.starts_with("[CONTEXT STALE]")) return std::string(text);
    const std::size_t blank_line = text.find("\n\n");
    if (blank_line == std::string_view::npos) return std::string(text);
    return std::string(text.substr(blank_line + 2));
}

// The prefixes come off in one fixed order. "error: -12: path: ERROR: outside\nmore" is cut to its
// first line, then becomes "-12: path: ERROR: outside", "path: ERROR: outside", "ERROR: outside"
// and at last "outside". A bare "error:" leaves nothing and gives the fixed sentence.
std::string clean_refusal(std::string_view text) {
    std::string_view line = utf8::trim(text);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = utf8::trim(line);
    if (line.starts_with("error:")) line = utf8::trim(line.substr(6));
    if (const std::size_t colon = line.find(": "); colon != std::string_view::npos) {
        const std::string_view head = line.substr(0, colon);
        // Only a head made of a minus sign and digits is dropped; in "src/a.c: denied" the file
        // name before the colon stays.
        bool code = head.starts_with('-');
        for (std::size_t i = 1; code && i < head.size(); ++i) code = text::is_ascii_digit(head[i]);
        if (code) line.remove_prefix(colon + 2);
    }
    if (line.starts_with("path: ")) line.remove_prefix(6);
    if (line.starts_with("ERROR: ")) line.remove_prefix(7);
    if (line.empty()) return "Corvex refused this file.";
    return utf8::first_chars(utf8::trim(line), 240);
}

// "[cor-vex gateway: 2 hidden]\ncode" gives the body "code" and a note ending in "(2 hidden).". A
// header with no line after it gives an empty body.
Gated gateway_header(std::string_view text) {
    static constexpr std::string_view kHead = "[cor-vex gateway:";
    const std::string first = gw_first_line(text);
    std::string_view head = first;
    while (!head.empty() && text::is_ascii_space(head.back())) head.remove_suffix(1);
    // Both ends of the line must match, so a text that merely begins like a header is passed on
    // whole.
    if (!head.starts_with(kHead) || !head.ends_with(']')) return Gated{std::string(text), std::nullopt};
    const std::size_t nl = text.find('\n');
    std::string body = nl == std::string_view::npos ? std::string() : std::string(text.substr(nl + 1));
    std::string_view inner = head;
    while (inner.starts_with(kHead)) inner.remove_prefix(kHead.size());
    while (inner.ends_with(']')) inner.remove_suffix(1);
    inner = utf8::trim(inner);
    return Gated{std::move(body), "Corvex withheld parts of this version (" + std::string(inner) + ")."};
}

// Words are matched anywhere in the text, so "secrets" counts as "secret". `read_rev` uses this to
// tell a withheld version from one that git does not have.
bool boundary_refusal(std::string_view text) {
    const std::string lower = text::lower_ascii(text);
    for (std::string_view word : {"boundary", "secret", "blocked", "not allowed", "denied", "forbidden", "policy",
                                  "jail", "withheld"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

}  // namespace corvex::code
