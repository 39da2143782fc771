/*
 * Works out a session's base ref by running short git calls and treating a failed call as no
 * answer. base_branch builds on local_base_ref, which asks through git_answer and passes what it
 * finds through plain_ref. Nothing is cached, so each call asks git again.
 */
#include "git/base_ref.hpp"

#include <array>
#include <chrono>

#include "base/utf8.hpp"
#include "git/facts.hpp"
#include "platform/off_main.hpp"

namespace corvex::git {

namespace {
constexpr std::chrono::seconds kGitLimit{15};
}  // namespace

std::optional<std::string> plain_ref(std::string_view text) {
    std::string_view t = utf8::trim(text);
    if (t.empty() || t.size() > 200 || t.front() == '-' || t.find("..") != std::string_view::npos) return std::nullopt;
    static constexpr std::array<std::string_view, 4> kSpecial = {"HEAD", "FETCH_HEAD", "ORIG_HEAD", "MERGE_HEAD"};
    for (auto special : kSpecial) {
        if (t == special) return std::nullopt;
    }
    // utf8::next moves pos forward itself; a failed decode refuses the whole text.
    for (std::size_t pos = 0; pos < t.size();) {
        auto c = utf8::next(t, pos);
        if (!c || utf8::is_space(*c) || utf8::is_control(*c)) return std::nullopt;
    }
    return std::string(t);
}

std::optional<std::string> git_answer(const std::string& folder, const std::vector<std::string>& args) {
    process::Command cmd("git", {"-C", folder});
    for (const auto& a : args) cmd.arg(a);
    auto out = off_main::output_within(std::move(cmd), kGitLimit);
    if (!out || !out->status.success()) return std::nullopt;
    // Success with no output gives an empty string, not none, so local_base_ref tests for empty as
    // well.
    return std::string(utf8::trim(utf8::lossy(out->out)));
}

std::optional<std::string> local_base_ref(const std::string& folder) {
    if (auto configured = git_answer(folder, {"config", "--get", "corvex.baseBranch"}); configured && !configured->empty()) {
        const std::string ref = "origin/" + *configured;
        // The prefix counts towards plain_ref's 200 bytes, so a configured name over 193 bytes
        // falls through to origin's HEAD, as does one whose remote-tracking ref names no commit.
        if (git_answer(folder, {"check-ref-format", "--branch", *configured}) && plain_ref(ref) &&
            git_answer(folder, {"rev-parse", "-q", "--verify", "refs/remotes/" + ref + "^{commit}"}))
            return ref;
    }
    if (auto head = git_answer(folder, {"symbolic-ref", "-q", "--short", "refs/remotes/origin/HEAD"}))
        return plain_ref(*head);
    return std::nullopt;
}

std::optional<std::string> base_branch(const std::string& folder) {
    auto ref = local_base_ref(folder);
    if (!ref || !ref->starts_with("origin/")) return std::nullopt;
    // Seven is the length of "origin/", so "origin/main" gives "main".
    std::string branch = ref->substr(7);
    if (!name_ok(branch)) return std::nullopt;
    return branch;
}

}  // namespace corvex::git
