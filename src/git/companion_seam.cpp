/*
 * Looks up the companion program on the login PATH and picks a JSON object out of output that may
 * carry other text around it. `record` ignores its arguments and `offered_now` gives a fixed
 * answer, so callers can already be written against both.
 */
#include "git/companion_seam.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"
#include "platform/shellenv.hpp"

namespace corvex::git::companion {

std::optional<std::filesystem::path> binary() {
    std::string path;
    if (auto env = shellenv::login_env()) {
        if (auto it = env->find("PATH"); it != env->end()) path = it->second;
    }
    for (const auto& folder : platform::split_path_list(path)) {
        // A relative folder would depend on the current directory. Among the rest, the first match
        // in PATH order wins.
        if (!folder.is_absolute()) continue;
        auto candidate = folder / "cor-vex";
        if (platform::runnable(candidate)) return candidate;
    }
    return std::nullopt;
}

void record(std::string_view, std::chrono::nanoseconds, bool) {}

std::optional<Json> json_doc(std::string_view output) {
    const std::string text = utf8::lossy(output);
    const std::string_view t = utf8::trim(text);
    if (auto brace = t.find('{'); brace != std::string_view::npos) {
        // Handles an object spread over several lines after a notice. Text following the object
        // makes this parse fail, and the line search below takes over.
        if (auto whole = parse_json(t.substr(brace)); whole && whole->is_object()) return std::move(*whole);
    }
    std::vector<std::string_view> lines;
    for (size_t start = 0; start <= t.size();) {
        auto nl = t.find('\n', start);
        lines.push_back(t.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string_view line = utf8::trim(*it);
        if (line.empty()) continue;
        if (!line.starts_with('{')) continue;
        if (auto doc = parse_json(line)) return std::move(*doc);
        // The last line that starts with "{" decides: if it does not parse, no earlier line is
        // tried.
        return std::nullopt;
    }
    return std::nullopt;
}

Offered offered_now(std::string_view) { return Offered::No; }

}  // namespace corvex::git::companion
