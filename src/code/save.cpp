/*
 * Saves one editor text through the companion and turns the result into a JSON answer or an error
 * sentence. The public entry picks a route (local executable, host, or blocked), then the main
 * routine checks the file against the caller's base token, sends the text, and judges the
 * companion's answer. Both routes feed the same answer parser, and its success alone is not
 * enough: the file is read back and hashed before the save is reported as done. Hosts that passed
 * the client-call probe, the test hook and the test time limit are process-wide state, guarded by
 * mutexes or an atomic.
 */
#include "code/save.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "code/paths.hpp"
#include "companion/acp.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance.hpp"
#include "platform/nofollow.hpp"
#include "platform/off_main.hpp"

namespace corvex::code {

namespace {

constexpr std::string_view kSaveSession = "cloud-editor";
constexpr std::string_view kSaveAgent = "person";
constexpr std::chrono::seconds kSaveWriteLimit{30};
constexpr std::uint64_t kSaveAnswerMax = std::uint64_t{1} << 20;

// Nanoseconds; zero means no override, so the 30 s default applies.
std::atomic<std::int64_t> g_save_write_limit_ns{0};

// A function-local static is built on first use, so the lock exists whichever thread or static
// initialiser asks for it first.
std::mutex& save_hook_mutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& save_hook() {
    static std::function<void()> h;
    return h;
}

// Aliases of hosts whose probe succeeded; take the mutex for every access to the set.
struct SaveProbed {
    std::mutex mutex;
    std::set<std::string> hosts;
};
SaveProbed& save_probed() {
    static SaveProbed p;
    return p;
}

std::chrono::nanoseconds save_write_limit() {
    const std::int64_t n = g_save_write_limit_ns.load();
    return n > 0 ? std::chrono::nanoseconds(n) : std::chrono::nanoseconds(kSaveWriteLimit);
}

// The token of what is at the path now, or "absent" when it cannot be read.
std::string save_token_now(const hostfs::At& at, const fs::path& root, const fs::path& full) {
    // The maximum length argument leaves the file's size unrestricted, so a large file still gets
    // a real token.
    auto bytes = read_confined(at, root, full, UINT64_MAX);
    return bytes ? hash(*bytes) : std::string(kAbsent);
}

Json save_conflict(const std::string& rel, std::string token) {
    Json o = Json::object();
    o["ok"] = false;
    o["conflict"] = true;
    o["path"] = rel;
    o["hash"] = std::move(token);
    return o;
}

// The detail of an unconfirmed write: the last line of the error output,
// without control characters, at most 200 characters, in parentheses.
std::string save_detail_of(std::string_view err) {
    // Trimming comes first so that a final line feed does not make the last line empty:
    // "warn\nfatal: disk full\n" gives " (fatal: disk full)".
    std::string_view t = utf8::trim(err);
    if (const std::size_t nl = t.rfind('\n'); nl != std::string_view::npos) t = t.substr(nl + 1);
    if (t.ends_with('\r')) t.remove_suffix(1);
    t = utf8::trim(t);
    // With nothing to show the result is empty, without parentheses, so callers can put it
    // straight before their full stop.
    if (t.empty()) return {};
    std::string kept;
    std::size_t pos = 0;
    while (pos < t.size()) {
        const std::size_t at = pos;
        auto c = utf8::next(t, pos);
        if (!c) {
            // Bytes that do not decode become U+FFFD, which keeps the sentence valid UTF-8 for the
            // JSON answer.
            kept += "\xEF\xBF\xBD";
            continue;
        }
        if (!utf8::is_control(*c)) kept.append(t.substr(at, pos - at));
    }
    const std::string cut = utf8::first_chars(utf8::trim(kept), 200);
    return " (" + cut + ")";
}

// Whether a name is taken at the path without following a link there: a
// link that leads nowhere counts.
bool save_name_taken(const hostfs::At& at, const fs::path& parent_real, const std::string& name) {
    // Here the name is looked up without following it; on a host the parent's listing is searched
    // instead, where a link appears under its own name whatever it points to.
    if (at.here()) return nofollow::there(parent_real, name);
    auto entries = at.list(parent_real);
    if (!entries) return false;
    for (const auto& e : *entries) {
        if (e.name == name) return true;
    }
    return false;
}

// Equal as paths: the same components, a "." inside ignored.
bool save_same_path(const fs::path& a, const fs::path& b) {
    // Drops empty components and every "." except a leading one: "/a/./b/" equals "/a/b", but
    // "./a" differs from "a". ".." is not resolved, so "/a/x/../b" differs from "/a/b".
    const auto parts = [](const fs::path& p) {
        std::vector<fs::path> out;
        for (const auto& c : p) {
            if (c.empty() || (c == "." && !out.empty())) continue;
            out.push_back(c);
        }
        return out;
    };
    return parts(a) == parts(b);
}

// Where the write goes: `full` is sent to the companion and read back, `rel` is the
// project-relative path put in the answers.
struct SaveTarget {
    fs::path full;
    std::string rel;
};

}  // namespace

std::optional<std::string> host_client(const hostfs::At& at) {
    if (at.here()) return std::string(kNoClientCalls);
    const std::string alias = *at.alias();
    {
        // The lock covers only the lookup, not the remote call below, so a slow host does not hold
        // up saves to others. Two threads may then probe the same host at once, which is harmless
        // because inserting an alias twice changes nothing.
        std::lock_guard lock(save_probed().mutex);
        if (save_probed().hosts.contains(alias)) return std::nullopt;
    }
    const std::string folder = hostfs::home(alias).value_or("") + "/src";
    auto ran = at.corvex(fs::path(folder), hostfs::cv::client_help());
    if (!ran) return std::string(ran.error().message == "missing" ? kNoCorvex : kNoClientCalls);
    // 127 is the shell's exit code for a command that was not found, so it gets the "not found"
    // sentence rather than the "no client calls" one.
    if (ran->code == 127) return std::string(kNoCorvex);
    if (ran->code != 0) return std::string(kNoClientCalls);
    std::lock_guard lock(save_probed().mutex);
    // Only success is remembered: after installing or updating the companion on a host, the next
    // save probes again and can go through.
    save_probed().hosts.insert(alias);
    return std::nullopt;
}

std::optional<fs::path> client_bin() {
    auto exe = instance::binary();
    if (exe && acp::has_client_calls(*exe)) return exe;
    return std::nullopt;
}

WriteOutcome client_answer(bool exit_ok, std::string_view out, std::string_view err, const std::string& path,
                           std::uint64_t sent, bool canonical) {
    std::optional<Json> doc;
    // Walks the lines from the end until one parses as JSON, so log lines around the answer are
    // passed over. For "a\n{}\n" the first round sees the empty text after the last line feed, and
    // the second takes "{}". The test for `end` being 0 keeps `end - 1` from wrapping around.
    for (std::size_t end = out.size();;) {
        const std::size_t nl = end == 0 ? std::string_view::npos : out.rfind('\n', end - 1);
        const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = out.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = utf8::trim(line);
        if (!line.empty()) {
            if (auto parsed = parse_json(line)) {
                doc = std::move(*parsed);
                break;
            }
        }
        if (nl == std::string_view::npos) break;
        end = nl;
    }
    const std::string detail = save_detail_of(err);
    if (!doc) return {WriteOutcome::Unconfirmed{"Corvex gave no write answer" + detail + "."}};
    // Valid JSON that is not an object leaves this null and ends as unconfirmed below.
    const Json* kind = doc->is_object() && doc->contains("kind") ? &(*doc)["kind"] : nullptr;
    // Checked before the exit status: an explicit error answer is a refusal even when the process
    // also exits with a failure.
    if (kind && *kind == "error") {
        const Json::json_pointer message("/error/message");
        const Json::json_pointer code("/error/code");
        const Json* taken = doc->contains(message) ? &doc->at(message) : doc->contains(code) ? &doc->at(code) : nullptr;
        const std::string why = taken && taken->is_string() ? taken->get<std::string>() : "refused";
        return {WriteOutcome::Refused{"Not saved. Corvex: " + why}};
    }
    if (!kind || *kind != "client.fs_write")
        return {WriteOutcome::Unconfirmed{"Corvex gave no write answer" + detail + "."}};
    // The right kind of answer with a failing exit is contradictory, so it counts as unconfirmed
    // rather than written.
    if (!exit_ok) return {WriteOutcome::Unconfirmed{"Corvex answered but ended with an error" + detail + "."}};
    const Json* named = doc->contains("path") ? &(*doc)["path"] : nullptr;
    bool same = named && named->is_string() && save_same_path(fs::path(named->get<std::string>()), fs::path(path));
    // Real paths are compared only when the write ran on this computer, because `fs::canonical`
    // looks at the local disk and would say nothing about a host's file. A path that cannot be
    // resolved leaves the names unequal.
    if (!same && canonical && named && named->is_string()) {
        std::error_code e1, e2;
        const fs::path a = fs::canonical(fs::path(named->get<std::string>()), e1);
        const fs::path b = fs::canonical(fs::path(path), e2);
        same = !e1 && !e2 && a == b;
    }
    if (!same) return {WriteOutcome::Unconfirmed{"Corvex's answer names another file."}};
    const Json* bytes = doc->contains("bytes") ? &(*doc)["bytes"] : nullptr;
    // Stays empty for a missing, negative or non-integer count. The match must be exact: with 12
    // bytes sent and 11 reported, the sentence reads "Corvex reports 11 bytes written; 12 were
    // sent."
    std::optional<std::uint64_t> written;
    if (bytes && bytes->is_number_unsigned()) written = bytes->get<std::uint64_t>();
    else if (bytes && bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0)
        written = static_cast<std::uint64_t>(bytes->get<std::int64_t>());
    if (written && *written == sent) return {WriteOutcome::Written{}};
    return {WriteOutcome::Unconfirmed{"Corvex reports " + (written ? std::to_string(*written) : std::string("no")) +
                                      " bytes written; " + std::to_string(sent) + " were sent."}};
}

WriteOutcome client_write(const fs::path& executable, const std::string& root, const std::string& path,
                          std::string_view text) {
    process::Command command(executable.string(),
                             {"client", "fs-write", "--json", "--session", std::string(kSaveSession), "--agent",
                              std::string(kSaveAgent), "--project-root", root, "--path", path});
    command.cwd = root;
    // Read once and kept: a timeout is recognised below by comparing the error text with one built
    // from this same limit, and a limit changed in between would break the match.
    const auto limit = save_write_limit();
    off_main::Options options;
    options.input = std::string(text);
    options.out_limit = kSaveAnswerMax;
    options.err_limit = kSaveAnswerMax;
    auto ran = off_main::output_within(std::move(command), limit, std::move(options));
    if (!ran) {
        if (ran.error().message == off_main::timed_out_text(limit))
            return {WriteOutcome::Unconfirmed{"Corvex did not answer in time."}};
        return {WriteOutcome::Refused{"Not saved: Corvex did not start (" + ran.error().message + ")."}};
    }
    // An answer past the cap is no answer: it is read as nothing printed.
    const std::string out = ran->out_too_large ? std::string() : utf8::lossy(ran->out);
    return client_answer(ran->status.success(), out, utf8::lossy(ran->err), path, text.size(), true);
}

Result<Json> write(const hostfs::At& at, std::string_view root, std::string_view path, std::string_view text,
                   std::string_view base) {
    // Starts as blocked with the "not found" sentence, which stands when this computer has no
    // companion at all; one without client calls gets the other sentence.
    SaveRoute route{SaveRoute::Blocked{std::string(kNoCorvex)}};
    if (at.here()) {
        if (instance::binary()) {
            if (auto exe = client_bin()) route.how = SaveRoute::Local{*exe};
            else route.how = SaveRoute::Blocked{std::string(kNoClientCalls)};
        }
    } else if (auto sentence = host_client(at)) {
        route.how = SaveRoute::Blocked{*sentence};
    } else {
        route.how = SaveRoute::Host{};
    }
    return write_with(at, root, path, text, base, route);
}

Result<Json> write_with(const hostfs::At& at, std::string_view root, std::string_view path, std::string_view text,
                        std::string_view base, const SaveRoute& route) {
    // A new file has no earlier version to compare, so its folder and the free name are checked
    // instead of a hash.
    const bool fresh = base == kAbsent;
    SaveTarget target;
    fs::path checked_root;
    if (fresh) {
        std::optional<std::string> sentence;
        auto real_root = root_of(at, root);
        if (!real_root) {
            sentence = real_root.error().message;
        } else if (auto rel = rel_of(*real_root, path); !rel) {
            sentence = rel.error().message;
        } else {
            const fs::path full = *real_root / *rel;
            const fs::path parent = full.parent_path();
            // Asks for both in one call; the folder is answer 0 and the file itself answer 1.
            const auto metas = at.stat_many({fs::path(s(parent)), fs::path(s(full))});
            if (metas.empty() || !metas[0].exists || !metas[0].dir) {
                sentence = "Its folder is gone too.";
            } else if (!within(fs::path(metas[0].real), *real_root)) {
                sentence = "This file is outside the project.";
            } else if ((metas.size() > 1 && metas[1].exists) ||
                       save_name_taken(at, fs::path(metas[0].real), s(full.filename()))) {
                // A link at the name counts even when it leads nowhere: the
                // companion would write through it.
                sentence = "A file is there again.";
            } else {
                checked_root = *real_root;
                // Joins the name to the folder's real path, the one just checked to lie in the
                // project, so the write does not go through a link in the folder part.
                target = SaveTarget{fs::path(metas[0].real) / full.filename(), *rel};
            }
        }
        if (sentence) {
            // If a readable project file is at the path after all, the answer is a conflict
            // carrying its token, which the editor can act on; otherwise the sentence is returned.
            auto now = resolve_at(at, root, path);
            if (!now) return fail(*sentence);
            auto real_root_now = root_of(at, root);
            if (!real_root_now) return fail(real_root_now.error().message);
            TRY(std::string bytes, read_confined(at, *real_root_now, now->abs, UINT64_MAX));
            return save_conflict(now->rel, hash(bytes));
        }
    } else {
        TRY(Resolved file, resolve_at(at, root, path));
        TRY(checked_root, root_of(at, root));
        TRY(std::string bytes, read_confined(at, checked_root, file.abs, UINT64_MAX));
        const std::string token = hash(bytes);
        if (token != base) return save_conflict(file.rel, token);
        target = SaveTarget{file.abs, file.rel};
    }

    // Comes after the version checks, so a changed file is reported as a conflict even when no
    // companion is available.
    if (auto* blocked = std::get_if<SaveRoute::Blocked>(&route.how)) return fail(blocked->sentence);
    TRY(fs::path real_root, root_of(at, root));
    const std::string root_text = s(real_root);
    {
        // The hook is copied under the lock and called after it is released, so a hook may itself
        // call `set_before_write` without deadlocking.
        std::function<void()> h;
        {
            std::lock_guard lock(save_hook_mutex());
            h = save_hook();
        }
        if (h) h();
    }
    // Hashes the file a second time just before sending, so a change made since the first check
    // ends as a conflict instead of being overwritten.
    if (!fresh) {
        auto again = read_confined(at, real_root, target.full, UINT64_MAX);
        if (!again || hash(*again) != base) {
            auto once_more = read_confined(at, real_root, target.full, UINT64_MAX);
            return save_conflict(target.rel, once_more ? hash(*once_more) : std::string());
        }
    }

    const std::string full_text = s(target.full);
    WriteOutcome outcome;
    if (std::holds_alternative<SaveRoute::Host>(route.how)) {
        auto ran = at.corvex(real_root,
                             hostfs::cv::fs_write(std::string(kSaveSession), std::string(kSaveAgent), root_text, full_text),
                             text);
        // Done before the result is examined, because a call that failed may still have changed
        // the file on the host.
        hostfs::forget(*at.alias(), full_text);
        if (!ran) {
            outcome.outcome =
                WriteOutcome::Unconfirmed{"The host did not answer (" + cloud::clean(ran.error().message, 200) + ")."};
        } else {
            outcome = client_answer(ran->code == 0, utf8::lossy(ran->out), ran->err, full_text, text.size(), false);
        }
    } else {
        // Blocked has already returned and Host is handled above, so only Local is left and
        // `std::get` cannot throw.
        outcome = client_write(std::get<SaveRoute::Local>(route.how).executable, root_text, full_text, text);
    }

    if (auto* refused = std::get_if<WriteOutcome::Refused>(&outcome.outcome)) return fail(refused->sentence);
    // Not an error: the answer carries the token of what is on disk now, so the caller can compare
    // it with the hash of its own text.
    if (auto* unconfirmed = std::get_if<WriteOutcome::Unconfirmed>(&outcome.outcome)) {
        Json o = Json::object();
        o["ok"] = false;
        o["unconfirmed"] = true;
        o["path"] = target.rel;
        o["hash"] = save_token_now(at, real_root, target.full);
        o["note"] = "Not confirmed: " + unconfirmed->sentence +
                    " The file may or may not be saved; the app does not send it again.";
        return o;
    }
    // A matching byte count does not prove matching content, so the file is read back and its hash
    // compared with that of the text sent.
    const std::string sent = hash(text);
    auto back = read_confined(at, real_root, target.full, UINT64_MAX);
    if (!back || hash(*back) != sent) {
        Json o = save_conflict(target.rel, back ? hash(*back) : std::string(kAbsent));
        o["note"] = "The file on disk is not what was saved: it changed during the save or Corvex wrote something else.";
        return o;
    }
    const hostfs::Meta meta = at.stat(target.full);
    Json o = Json::object();
    o["ok"] = true;
    o["path"] = target.rel;
    o["hash"] = sent;
    o["mtime_ms"] = meta.exists ? meta.mtime_ms : 0;
    o["size"] = meta.exists ? meta.size : 0;
    o["via"] = "corvex";
    return o;
}

namespace testing {
void set_write_limit(std::chrono::nanoseconds limit) { g_save_write_limit_ns.store(limit.count()); }
void set_before_write(std::function<void()> h) {
    std::lock_guard lock(save_hook_mutex());
    save_hook() = std::move(h);
}
void forget_probed_hosts() {
    std::lock_guard lock(save_probed().mutex);
    save_probed().hosts.clear();
}
}  // namespace testing

}  // namespace corvex::code
