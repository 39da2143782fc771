#include "rights/host_facts.hpp"

#include <array>
#include <limits>

#include "attach/hook_check.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "git/facts.hpp"
#include "rights/base_ref.hpp"
#include "rights/builds.hpp"
#include "rights/folders.hpp"
#include "rights/spelling.hpp"

namespace corvex::rights {

namespace {

constexpr std::array<std::string_view, 7> kMarkers = {"probe", "base", "uid", "tmp", "common", "top", "features"};

std::optional<std::string> section(const std::map<std::string, std::string>& all, const std::string& name) {
    auto it = all.find(name);
    if (it == all.end()) return std::nullopt;
    return it->second;
}

std::string line_at(std::string_view text, std::size_t index) {
    auto lines = text::lines_of(text);
    return index < lines.size() ? std::string(lines[index]) : std::string();
}

// A user id: an optional "+", then decimal digits, within 32 bits.
std::optional<std::uint32_t> user_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (!text::is_ascii_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// None for a candidate that is the session folder, one of its parents, or
// lies below it.
std::optional<std::string> apart_from(std::optional<std::string> candidate, const std::string& folder) {
    if (!candidate) return std::nullopt;
    const std::string f = folder + "/";
    if (candidate->starts_with(f) || f.starts_with(*candidate + "/")) return std::nullopt;
    return candidate;
}

}  // namespace

std::string remote_script(std::string_view companion, std::string_view folder, std::optional<std::uint64_t> task) {
    const std::string t = sh_word(folder);
    std::string s;
    s += "printf '@@probe\\n'; printf '%s' " + sh_word(attach::kProbeRequest) + " | COR_VEX_RIGHTS_FILE=" +
         sh_word(attach::kProbeRightsFile) + " " + sh_word(companion) + " hook rights 2>/dev/null\n";
    s += "printf '\\n@@base\\n'; ";
    s += kBaselineSh;
    s += "__b=$(baseline " + t + "); case \"$__b\" in ''|origin/HEAD) __b=$(git -C " + t +
         " symbolic-ref -q --short refs/remotes/origin/HEAD 2>/dev/null) ;; esac; [ -n \"$__b\" ] && { echo \"$__b\"; "
         "git -C " + t + " rev-parse -q --verify \"$__b^{commit}\" 2>/dev/null; }\n\n";
    s += "printf '\\n@@uid\\n'; id -u\n";
    s += "printf '\\n@@tmp\\n'; printf '%s\\n' \"${TMPDIR:-/tmp}\"\n";
    s += "printf '\\n@@common\\n'; (cd " + t +
         " && cd \"$(git rev-parse --git-common-dir 2>/dev/null)\" && pwd -P) 2>/dev/null\n";
    s += "printf '\\n@@top\\n'; (cd " + t + " && git rev-parse --show-prefix && echo @@end) 2>/dev/null\n";
    if (task) {
        s += "printf '\\n@@features\\n'; cat " + sh_word(join(folder, "specs/" + std::to_string(*task) + "/features.json")) +
             " 2>/dev/null\n";
    }
    return s;
}

std::map<std::string, std::string> sections(std::string_view answer) {
    std::map<std::string, std::string> out;
    std::string* open = nullptr;
    // The line break that ends the answer ends its last line; it opens none.
    if (answer.ends_with('\n')) {
        answer.remove_suffix(1);
        if (answer.ends_with('\r')) answer.remove_suffix(1);
    }
    for (auto line : text::lines_of(answer)) {
        if (line.starts_with("@@")) {
            auto name = line.substr(2);
            if (std::find(kMarkers.begin(), kMarkers.end(), name) != kMarkers.end()) {
                open = &out[std::string(name)];
                continue;
            }
        }
        if (open) {
            *open += line;
            *open += '\n';
        }
    }
    return out;
}

std::pair<bool, Facts> remote_facts(std::string_view answer, std::string_view folder,
                                    std::optional<std::uint64_t> task, std::string_view app_folder,
                                    std::string_view session, std::string_view agent_session) {
    const auto all = sections(answer);
    std::string f(folder);
    while (!f.empty() && f.back() == '/') f.pop_back();

    const bool verdict = attach::probe_ok(section(all, "probe").value_or(""));
    Facts facts;
    facts.top = f;
    facts.task = task;
    if (auto features = section(all, "features")) {
        std::string trimmed(utf8::trim(*features));
        if (!trimmed.empty()) facts.features = std::move(trimmed);
    }
    if (auto base = section(all, "base")) {
        facts.base_ref = plain_ref(line_at(*base, 0));
        if (facts.base_ref) facts.base_commit = full_sha(line_at(*base, 1));
    }
    if (auto uid = user_id(utf8::trim(section(all, "uid").value_or("")))) {
        const std::string tmp(utf8::trim(section(all, "tmp").value_or("")));
        facts.scratch = scratch_dirs({"/tmp", tmp}, *uid, f, agent_session);
    }

    std::string top = f;
    if (auto top_section = section(all, "top")) {
        auto lines = text::lines_of(*top_section);
        if (lines.size() >= 2 && lines[1] == "@@end") {
            if (auto spelled = git::top_in_spelling(f, lines[0], false)) top = *spelled;
        }
    }
    std::optional<std::string> common;
    const std::string common_section = section(all, "common").value_or("");
    for (auto line : text::lines_of(common_section)) {
        std::string_view trimmed = utf8::trim(line);
        if (!trimmed.empty()) {
            common = std::string(trimmed);
            break;
        }
    }
    if (common) {
        if (auto key = worktree_build_key(*common, top)) facts.build = apart_from(join(app_folder, "build-" + *key), f);
        if (auto key = build_key(*common)) facts.sccache = apart_from(join(app_folder, "sccache-" + *key), f);
    }
    facts.sandbox = join(app_folder, "sandbox-" + std::string(session));
    facts.review = join(app_folder, "review-" + std::string(session));
    return {verdict, std::move(facts)};
}

}  // namespace corvex::rights
