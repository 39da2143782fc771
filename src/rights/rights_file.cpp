/*
 * Turns a role and the facts of a session into a JSON rights document and stores it as
 * rights.json. local_rights_file drives the steps in a fixed order: private folders, facts, build
 * folder, document, scope check, write. The build folder has to be known before record runs,
 * because record binds it, and outside_scope has to pass before write, so that a refused session
 * gets no new file. Facts carries the state between the steps, and a missing optional fact leaves
 * out its fields or bindings rather than stopping the start.
 */
#include "rights/rights_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "rights/base_ref.hpp"
#include "rights/builds.hpp"
#include "rights/folders.hpp"
#include "rights/spelling.hpp"
#include "roles/builtin.hpp"

namespace corvex::rights {

namespace {

// 4 shifted by 20 bits is 4,194,304 bytes, or 4 MiB.
constexpr std::uintmax_t kMaxFeatureBytes = 4u << 20;

std::string without_trailing_slash(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The role's name for the document: trimmed, at most 64 characters, the id
// when nothing is left.
std::string shown_name(const std::string& name, const std::string& id) {
    std::string_view trimmed = utf8::trim(name);
    std::size_t pos = 0;
    // Steps by whole characters, so the cut cannot fall inside a multi-byte one: 70 times "é" is
    // cut to 64 characters, which are 128 bytes.
    for (std::size_t chars = 0; pos < trimmed.size() && chars < 64; ++chars) (void)utf8::next(trimmed, pos);
    std::string out(trimmed.substr(0, pos));
    return out.empty() ? id : out;
}

// The test files a feature list names, in order of first appearance.
std::vector<std::string> test_files(const std::string& features) {
    // A list that does not parse or has another shape gives no files, and a malformed entry is
    // skipped without losing the others. The set only detects repeats; the vector keeps the order.
    std::vector<std::string> out;
    auto doc = parse_json(features);
    if (!doc || !doc->is_object()) return out;
    const Json& whole = *doc;
    if (!whole.contains("features") || !whole.at("features").is_array()) return out;
    std::set<std::string> taken;
    for (const auto& entry : whole.at("features")) {
        if (!entry.is_object()) continue;
        auto tests = entry.find("tests");
        if (tests == entry.end() || !tests->is_array()) continue;
        for (const auto& item : *tests) {
            if (!item.is_string()) continue;
            std::string_view name = item.get_ref<const std::string&>();
            // Cuts a test's name off its file: "tests/test_a.py::test_x" becomes
            // "tests/test_a.py", so several tests of one file give one entry.
            if (auto sep = name.find("::"); sep != std::string_view::npos) name = name.substr(0, sep);
            std::string file(utf8::trim(name));
            // The caller joins these names to the session's folder and binds the result, so an
            // absolute path or a ".." part, which could lead outside that folder, is dropped.
            if (file.empty() || file.front() == '/') continue;
            bool dotdot = false;
            for (std::size_t start = 0; start <= file.size();) {
                std::size_t slash = file.find('/', start);
                // Compares whole path parts: "a/../b" is refused, while "a/..b" passes.
                if (std::string_view(file).substr(start, slash == std::string::npos ? std::string::npos
                                                                                     : slash - start) == "..")
                    dotdot = true;
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
            if (dotdot || !taken.insert(file).second) continue;
            out.push_back(std::move(file));
        }
    }
    return out;
}

bool writes(const roles::Profile& profile, std::string_view cls) {
    return std::find(profile.write.begin(), profile.write.end(), cls) != profile.write.end();
}

bool plain_tool(std::string_view tool) {
    return !tool.empty() &&
           std::all_of(tool.begin(), tool.end(), [](char c) { return text::is_ascii_alnum(c) || c == '_'; });
}

// Tells an unset variable (none) from an empty one, and copies the value because getenv's pointer
// may not survive a later change of the environment.
std::optional<std::string> env_value(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

// The path with the longest existing part resolved by the file system.
fs::path resolved(const fs::path& path) {
    // The weak form accepts a path whose end does not exist yet, as with a rights file before its
    // first write. On an error the path is used as spelled.
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path : out;
}

}  // namespace

std::optional<Json> record(const roles::Role& role, const Facts& facts) {
    if (!profiled(role)) return std::nullopt;
    const roles::Profile& p = *role.profile;
    const std::string id = roles::canonical(role.id);
    const std::string& top = facts.top;

    Json profile = Json::object();
    profile["id"] = id;
    profile["name"] = shown_name(role.name, id);
    profile["stages"] = p.stages;
    profile["delivers"] = p.delivers;
    profile["read"] = p.read;
    profile["write"] = p.write;
    profile["deny_write"] = p.deny_write;
    profile["may_stop"] = p.may_stop;
    profile["availability"] = p.availability;
    // These fields are written only when set, so a missing one means the flag is false or
    // write_until has no value.
    if (p.outside_development) profile["outside_development"] = true;
    if (p.needs_person_to_publish) profile["needs_person_to_publish"] = true;
    if (p.deletes_by_rule_only) profile["deletes_by_rule_only"] = true;
    if (p.write_until) profile["write_until"] = *p.write_until;

    auto under = [&](std::initializer_list<std::string_view> parts) {
        Json list = Json::array();
        for (auto part : parts) list.push_back(join(top, part));
        return list;
    };
    Json bindings = Json::object();
    Json own = Json::array({top});
    // The session's folder is bound in any case; the scratch, sandbox and build folders join it
    // only for a role that may write "own_worktree".
    if (writes(p, "own_worktree")) {
        for (const auto& s : facts.scratch) own.push_back(s);
        own.push_back(facts.sandbox);
        if (facts.build) own.push_back(*facts.build);
    }
    bindings["own_worktree"] = std::move(own);
    // With top /w/a, task 7 binds /w/a/specs/7; without a task the whole specs folder is bound.
    bindings["spec"] = Json::array({join(top, facts.task ? "specs/" + std::to_string(*facts.task) : "specs")});
    bindings["sandbox"] = Json::array({facts.sandbox});
    bindings["review_records"] = Json::array({facts.review});
    bindings["docs"] = under({"docs", "README.md", "CHANGELOG.md"});
    bindings["design"] = under({"design", "docs/design"});
    bindings["decisions"] = under({"docs/adr", "docs/decisions"});
    bindings["release_notes"] = under({"CHANGELOG.md", "RELEASE_NOTES.md", "docs/releases"});
    if (facts.features) {
        Json tests = Json::array();
        for (const auto& file : test_files(*facts.features)) tests.push_back(join(top, file));
        // When the list names no usable file the key is left out, not written as an empty array.
        if (!tests.empty()) bindings["tests"] = std::move(tests);
    }

    Json denied = Json::array();
    for (const auto& tool : role.deny) {
        // Passes names made of ASCII letters, digits and "_" only; an entry such as "Bash(git
        // push:*)" does not reach denied_tools.
        if (plain_tool(tool)) denied.push_back(tool);
    }

    Json doc = Json::object();
    doc["schema"] = "corvex.session-rights/v1";
    doc["process"] = "1.0";
    doc["profile"] = std::move(profile);
    doc["bindings"] = std::move(bindings);
    doc["denied_tools"] = std::move(denied);
    // Relative to the session's folder, unlike the bindings, and written only when the list's text
    // was actually obtained.
    if (facts.task && facts.features) doc["feature_list"] = "specs/" + std::to_string(*facts.task) + "/features.json";
    // The commit is nested under the ref, so base_commit never appears without base_ref. A ref
    // that plain_ref rejects drops both; a commit that full_sha rejects drops only itself.
    if (auto ref = facts.base_ref ? plain_ref(*facts.base_ref) : std::nullopt) {
        doc["base_ref"] = *ref;
        if (auto sha = facts.base_commit ? full_sha(*facts.base_commit) : std::nullopt) doc["base_commit"] = *sha;
    }
    return doc;
}

Result<fs::path> write(const fs::path& folder, const Json& document) {
    const fs::path file = folder / "rights.json";
    // With the replace handler, invalid UTF-8 in a string becomes the replacement character; the
    // default handler would throw instead.
    TRY_VOID(state_file::write_atomic(file, document.dump(2, ' ', false, Json::error_handler_t::replace)));
    return file;
}

std::optional<std::string> outside_scope(const Json& document, const fs::path& rights_file) {
    auto bindings = document.find("bindings");
    if (bindings == document.end() || !bindings->is_object()) return std::nullopt;
    const fs::path real_file = resolved(rights_file);
    // Checks the paths of every class, whether or not the profile lists that class under write.
    for (const auto& [cls, paths] : bindings->items()) {
        if (!paths.is_array()) continue;
        for (const auto& entry : paths) {
            if (!entry.is_string()) continue;
            const fs::path bound(entry.get<std::string>());
            if (entry.get_ref<const std::string&>().empty()) continue;
            // Either match is enough. A session run in /home/u with its rights file at
            // /home/u/data/rights.json is refused, because the session's own folder is bound as
            // own_worktree and contains the file.
            if (path_within(rights_file, bound) || path_within(real_file, resolved(bound)))
                return "The rights file would lie inside the session's " + cls + " folder (" +
                       entry.get<std::string>() + "), so the session was not started.";
        }
    }
    return std::nullopt;
}

Facts local_facts(const std::string& folder, std::optional<std::uint64_t> task, const std::string& sandbox,
                  const std::string& review, const std::string& agent_session) {
    Facts f;
    f.top = without_trailing_slash(folder);
    f.task = task;
    f.sandbox = sandbox;
    f.review = review;
    f.base_ref = local_base_ref(folder);
    if (f.base_ref) {
        // The suffix makes git follow an annotated tag to its commit and fail for an object that
        // leads to none. On failure base_ref stays and base_commit is empty.
        if (auto sha = git_answer(folder, {"rev-parse", "-q", "--verify", *f.base_ref + "^{commit}"}))
            f.base_commit = full_sha(*sha);
    }
    if (task) {
        auto bytes = state_file::read_bytes(fs::path(folder) / "specs" / std::to_string(*task) / "features.json",
                                            kMaxFeatureBytes, state_file::Links::Follow);
        // The read must succeed, give content and be valid UTF-8. Otherwise features stays empty,
        // and record then writes neither the tests binding nor feature_list.
        if (bytes && *bytes && utf8::valid(**bytes)) f.features = std::move(**bytes);
    }
    std::error_code ec;
    // The system's temporary folder can differ from /tmp, for example through TMPDIR, so both are
    // passed on. If it cannot be found, an empty string takes its place.
    const std::string tmp = fs::temp_directory_path(ec).string();
    // Claude Code names its scratch folders by the user id of its process.
    f.scratch = scratch_dirs({"/tmp", ec ? std::string() : tmp}, static_cast<std::uint32_t>(::getuid()), f.top,
                             agent_session);
    return f;
}

Result<std::pair<fs::path, Facts>> local_rights_file(const fs::path& data_dir, const std::string& session,
                                                     const roles::Role& role, const std::string& folder,
                                                     std::optional<std::uint64_t> task,
                                                     const std::string& agent_session) {
    TRY(fs::path rights_dir, session_dir(data_dir, session));
    TRY(auto work, work_dirs(data_dir, session));
    Facts facts = local_facts(folder, task, work.first.string(), work.second.string(), agent_session);

    auto set = [](std::string_view name) {
        auto v = env_value(name);
        return v && !v->empty();
    };
    // A target folder chosen by environment variable or cargo configuration takes precedence:
    // facts.build stays empty, so no shared build folder is bound. A variable set to an empty
    // string counts as unset.
    const bool own_target = set("CARGO_TARGET_DIR") || set("CARGO_BUILD_TARGET_DIR") ||
                            target_dir_configured(fs::path(folder), cargo_home(env_value));
    if (!own_target) {
        if (auto build = local_build_dir(data_dir, folder)) {
            facts.build = build->string();
        } else {
            std::fprintf(stderr, "build folder for %s: %s\n", folder.c_str(), build.error().message.c_str());
        }
    }

    auto doc = record(role, facts);
    if (!doc) return fail("This role has no rights profile.");
    const fs::path file = rights_dir / "rights.json";
    // Must come before write, which would replace the file of an earlier start of the same
    // session.
    if (auto refusal = outside_scope(*doc, file)) return fail(*refusal);
    auto written = write(rights_dir, *doc);
    if (!written) {
        // The system's own words: the failed call's text ends the detail.
        const Error& e = written.error();
        // Takes the text after the last ": ", so "open rights.json: Permission denied" gives
        // "Permission denied". Without that separator the error's message is used.
        const std::size_t at = e.detail.rfind(": ");
        const std::string why = at == std::string::npos ? e.message : e.detail.substr(at + 2);
        return fail("The role's rights file could not be written: " + why + ". The session was not started.");
    }
    return std::pair{*written, std::move(facts)};
}

}  // namespace corvex::rights
