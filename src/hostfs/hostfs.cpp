/*
 * Carries out file, git and companion operations at one place, which is either this computer or a
 * named host. At::of turns a host name into such a place, and the methods then branch on here():
 * the local side uses system calls or a child process, the other side sends a JSON request with an
 * "op" through the link and decodes the reply's head and body. Several operations exist for one
 * side only and fail on the other. Replies are read leniently, with absent or mistyped fields
 * becoming zero, false or empty. The git time limit is the state the local runs share.
 */
#include "hostfs/hostfs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/nul_text.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "hostfs/link.hpp"
#include "platform/git_env.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "platform/project.hpp"

namespace corvex::hostfs {
namespace {

// Kept as a plain nanosecond count so it can be atomic: set_git_limit may be called while other
// threads start git runs.
std::atomic<std::int64_t> g_git_limit_ns{std::chrono::nanoseconds(kGitLimit).count()};

// Times before 1970 become 0, as the result is unsigned. 12 s and 345,678,901 ns give 12,345 ms;
// the rest is cut off, not rounded.
std::uint64_t place_ms(const struct timespec& t) {
    if (t.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

// A missing key and a value that is not a boolean both read as false. The type is tested first
// because get on the wrong type would throw.
bool place_bool(const Json& head, const char* key) {
    const auto it = head.find(key);
    return it != head.end() && it->is_boolean() && it->get<bool>();
}

std::string place_text(const Json& head, const char* key) {
    const auto it = head.find(key);
    return it != head.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json place_paths(const std::vector<fs::path>& paths) {
    Json out = Json::array();
    for (const auto& p : paths) out.push_back(p.string());
    return out;
}

// Read-only companion vectors (after a leading "cloud") whose good answers
// are kept for an offline host.
bool place_cv_reads(const std::vector<std::string>& args) {
    // Steps over a leading "cloud", so both forms of a vector are judged alike: "cloud tasks show
    // 7 --json" is read from "tasks" on and counts as a read, while "tasks propose" does not. A
    // new read-only builder in cv has to be added here before its answers are kept.
    std::size_t i = !args.empty() && args[0] == "cloud" ? 1 : 0;
    if (i >= args.size()) return false;
    const std::string& a = args[i];
    if (a == "call" || a == "status" || a == "presence") return true;
    if (i + 1 >= args.size()) return false;
    const std::string& b = args[i + 1];
    if ((a == "bus" || a == "activity") && b == "list") return true;
    if ((a == "docs" || a == "tasks") && (b == "list" || b == "show")) return true;
    return a == "knowledge" && (b == "list" || b == "related" || b == "export");
}

// An error means the request itself failed. A command that ran and ended with a non-zero code is a
// good result, with that code in Ran.
Result<Ran> place_run(const std::string& alias, const Json& request, std::string_view body, bool memo) {
    auto reply = call(alias, request, body, memo);
    if (!reply) return fail(std::move(reply).error());
    return ran_of(*reply);
}

// Only exit code 0 counts as success; the error text is passed on in either case.
CvText place_cv_text(Ran ran) {
    return CvText{utf8::lossy(ran.out), ran.code == 0, std::move(ran.err)};
}

// Control characters out, trimmed, at most 240 characters.
std::string place_bus_error(std::string_view text) {
    // Control characters go before the trim and the cut, so they do not use up the 240. They are
    // removed, not replaced by spaces: a line break between "a" and "b" leaves "ab".
    const std::string whole = utf8::lossy(text);
    std::string kept;
    std::size_t pos = 0;
    while (auto cp = utf8::next(whole, pos)) {
        if (!utf8::is_control(*cp)) utf8::append(kept, *cp);
    }
    return utf8::first_chars(utf8::trim(kept), 240);
}

}  // namespace

// Accepts whole numbers from zero up, whether stored as signed or unsigned. A missing key, a
// negative number, a fraction such as 3.0 or a string gives 0, so callers cannot tell absent from
// zero.
std::uint64_t json_u64(const Json& head, const char* key) {
    const auto it = head.find(key);
    if (it == head.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

// No host, a blank one and "local" all mean this computer. Anything else must be a plain ASCII
// alias after trimming, so " box-1 " becomes "box-1" and "a/b" is refused. A name that is not
// valid UTF-8 is left untrimmed and fails the character check.
Result<At> At::of(const std::optional<std::string>& host) {
    if (!host) return At(std::nullopt);
    const std::string_view alias = utf8::valid(*host) ? utf8::trim(*host) : std::string_view(*host);
    // This test must stay ahead of the next one, which calls alias.front() and needs at least one
    // character.
    if (alias.empty() || alias == "local") return At(std::nullopt);
    // "." and ".." would name folders above the host's own in the mirror.
    const bool ok = alias.size() <= 128 && alias.front() != '-' && alias != "." && alias != ".." &&
                    std::all_of(alias.begin(), alias.end(), [](char c) {
                        return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '@';
                    });
    if (!ok) return fail("invalid host");
    return At(std::string(alias));
}

// Follows symbolic links, so the kind and size are the target's. Any failure of stat, a denied
// folder as well as a missing file, gives the default Meta and not an error.
Meta local_meta(const fs::path& path) {
    Meta m;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return m;
    m.exists = true;
    m.dir = S_ISDIR(st.st_mode);
    // A FIFO or device is no file: reading one could block or never end.
    m.file = S_ISREG(st.st_mode);
    m.size = m.file || m.dir ? static_cast<std::uint64_t>(st.st_size) : 0;
    m.mtime_ms = place_ms(st.st_mtim);
    m.mode = st.st_mode & 07777;
    std::error_code ec;
    // Uses the error_code form so that a path vanishing after the stat does not throw; real then
    // keeps its default.
    const fs::path real = fs::canonical(path, ec);
    if (!ec) m.real = utf8::lossy(real.native());
    return m;
}

// An item that is not an object gives a default Meta and is not skipped, so try_stat_many keeps
// its results lined up with the paths asked for.
Meta meta_of(const Json& item) {
    Meta m;
    if (!item.is_object()) return m;
    m.exists = place_bool(item, "exists");
    m.dir = place_bool(item, "dir");
    m.file = place_bool(item, "file");
    m.size = json_u64(item, "size");
    m.mtime_ms = json_u64(item, "mtime_ms");
    m.mode = static_cast<std::uint32_t>(json_u64(item, "mode") & 0xffffffffu);
    m.real = place_text(item, "real");
    return m;
}

// Turns a host's reply into the same shape local_git gives: the body is the output, and the head
// holds the exit code and error text.
Ran ran_of(const Reply& reply) {
    Ran ran;
    const Json& head = reply.head;
    if (const auto it = head.find("code"); it != head.end()) {
        // An unsigned number also counts as an integer for the JSON library, hence the second
        // test. Both branches keep the low 32 bits, so -9 and 4294967287 both come out as -9. A
        // code above the signed 64-bit range is ignored and the default stays.
        if (it->is_number_integer() && !it->is_number_unsigned())
            ran.code = static_cast<int>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
        else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            ran.code = static_cast<int>(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
    }
    ran.err = std::string(utf8::trim(utf8::lossy(place_text(head, "stderr"))));
    ran.out = reply.body;
    return ran;
}

std::chrono::nanoseconds git_limit() { return std::chrono::nanoseconds(g_git_limit_ns.load()); }
// Applies to local runs started afterwards; one under way keeps the limit it read at its start.
void set_git_limit(std::chrono::nanoseconds limit) { g_git_limit_ns.store(limit.count()); }

namespace {

// Runs git here under the shared time limit. A run stopped at that limit, or one that printed too
// much, comes back as a Ran with code -9, no output and the reason in its error text; only other
// failures to run become an error.
Result<Ran> local_git(const fs::path& folder, const std::vector<std::string>& args,
                      const std::optional<fs::path>& index, off_main::Options options) {
    // The repository's own monitor and diff programs never run for us.
    process::Command command = git_env::command(
        project::guarded_git_args(args),
        {.no_optional_locks = true, .own_repository = true, .own_index = true, .index = index});
    command.cwd = folder;
    command.unset_env("GIT_EXTERNAL_DIFF");
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::pipe();
    command.die_with_parent = true;
    // Read once, since the same value must give both the limit and the text compared below. With a
    // second read, a change in between would make a timeout look like some other failure.
    const auto limit = git_limit();
    auto ran = off_main::output_within(std::move(command), limit, std::move(options));
    if (!ran) {
        // Stopped at the time limit: the whole group was ended, as a host
        // ends a run at its limit.
        if (ran.error().message == off_main::timed_out_text(limit)) return Ran{{}, ran.error().message, -9};
        return fail("git: " + ran.error().message, ran.error().detail);
    }
    if (ran->out_too_large) return Ran{{}, "git printed more than 32 MiB", -9};
    return Ran{std::move(ran->out), text::trimmed_ascii(utf8::lossy(ran->err)), ran->status.code};
}

}  // namespace

// All text is checked for NUL bytes first, because a C string would end at one and git would see a
// shortened path or argument.
Result<Ran> At::git(const fs::path& folder, const std::vector<std::string>& args,
                    const std::optional<fs::path>& index, std::optional<std::string> input) const {
    TRY_VOID(nul_free(folder.native(), "folder"));
    for (const auto& a : args) TRY_VOID(nul_free(a, "argument"));
    if (index) TRY_VOID(nul_free(index->native(), "path"));
    if (!here()) {
        Json request{{"op", "git"}, {"cwd", folder.string()}, {"args", args}};
        if (index) request["env"] = Json{{"GIT_INDEX_FILE", index->string()}};
        // A host's answer may be kept only if the run uses no separate index, feeds no input and
        // is not one of these writing commands. Only args[0] is looked at, so a git option ahead
        // of the subcommand would hide it, and a new writing command has to be added here.
        const bool writes = !args.empty() && (args[0] == "add" || args[0] == "write-tree" || args[0] == "hash-object");
        return place_run(*m_alias, request, input.value_or(std::string()), !index && !writes && !input);
    }
    return local_git(folder, args, index, {.out_limit = kGitOutputMax, .input = std::move(input)});
}

// Takes ownership of input_fd at once. It is closed on the early return for a host, and otherwise
// handed on to the run, so the caller must not close it.
Result<Ran> At::git_fed(const fs::path& folder, const std::vector<std::string>& args, const fs::path& index,
                        int input_fd) const {
    UniqueFd taken(input_fd);
    if (!here()) return fail("git: standard input from a descriptor runs only on this computer");
    return local_git(folder, args, index, {.out_limit = kGitOutputMax, .input_fd = taken.release()});
}

Status At::copy(const fs::path& from, const fs::path& to) const {
    TRY_VOID(nul_free(from.native(), "path"));
    TRY_VOID(nul_free(to.native(), "path"));
    if (!here()) {
        auto done = call(*m_alias, Json{{"op", "copy"}, {"from", from.string()}, {"to", to.string()}}, {}, false);
        if (!done) return fail(std::move(done).error());
        return {};
    }
    std::error_code ec;
    // Replaces an existing target. The error_code form reports failures through ec where the plain
    // one would throw.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
    return {};
}

// One Meta per path, in the order given, when run here. A missing file is a Meta with exists
// unset; an error means a path held a NUL byte or the host's answer could not be had.
Result<std::vector<Meta>> At::try_stat_many(const std::vector<fs::path>& paths) const {
    for (const auto& p : paths) TRY_VOID(nul_free(p.native(), "path"));
    std::vector<Meta> out;
    if (here()) {
        out.reserve(paths.size());
        for (const auto& p : paths) out.push_back(local_meta(p));
        return out;
    }
    auto reply = call(*m_alias, Json{{"op", "stat"}, {"paths", place_paths(paths)}}, {}, true);
    if (!reply) return fail(std::move(reply).error());
    // A reply without an "items" list gives an empty vector, not an error, so callers must check
    // the length before indexing.
    if (const auto it = reply->head.find("items"); it != reply->head.end() && it->is_array()) {
        out.reserve(it->size());
        for (const auto& item : *it) out.push_back(meta_of(item));
    }
    return out;
}

// Turns a failure into one default Meta per path, so an unreachable host looks the same as missing
// files. Callers that must tell them apart use try_stat_many, as folder does.
std::vector<Meta> At::stat_many(const std::vector<fs::path>& paths) const {
    auto got = try_stat_many(paths);
    if (!got) return std::vector<Meta>(paths.size());
    return std::move(*got);
}

Meta At::stat(const fs::path& path) const {
    auto all = stat_many({path});
    // The guard covers a host reply without items, for which back() would have no element.
    return all.empty() ? Meta{} : all.back();
}

// Goes through try_stat_many so that "host unreachable" and "folder not found" stay separate
// messages.
Status At::folder(const fs::path& path) const {
    TRY_VOID(nul_free(path.native(), "folder"));
    auto got = try_stat_many({path});
    if (!got) {
        if (here()) return fail(std::move(got).error());
        return fail(fmt::format("host unreachable: {} ({})", *m_alias, got.error().message));
    }
    if (!got->empty() && got->front().dir) return {};
    return fail(here() ? "folder not found" : "folder not found on the host");
}

// Gives the entries of one folder without descending, in the order the host or the file system
// yields them; nothing is sorted here.
Result<std::vector<Entry>> At::list(const fs::path& folder) const {
    TRY_VOID(nul_free(folder.native(), "folder"));
    std::vector<Entry> out;
    if (!here()) {
        auto reply = call(*m_alias, Json{{"op", "list"}, {"path", folder.string()}}, {}, true);
        if (!reply) return fail(std::move(reply).error());
        if (const auto it = reply->head.find("entries"); it != reply->head.end() && it->is_array()) {
            out.reserve(it->size());
            for (const auto& e : *it) {
                // An entry of the wrong type becomes an empty Entry, so the count still matches
                // the host's list.
                if (!e.is_object()) {
                    out.emplace_back();
                    continue;
                }
                out.push_back(Entry{place_text(e, "name"), place_bool(e, "dir"), place_bool(e, "file"),
                                    place_bool(e, "link"), json_u64(e, "size"), json_u64(e, "mtime_ms")});
            }
        }
        return out;
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ec.message());
    // A failing increment sets ec and moves the iterator to the end, which leaves the loop. The
    // test after the loop then reports the error, and the partial list is not returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        Entry e;
        // Bytes that are not valid UTF-8 are replaced, so such a name is for display and may not
        // open the file again.
        e.name = utf8::lossy(it->path().filename().native());
        struct stat own {};
        const bool have_own = ::lstat(it->path().c_str(), &own) == 0;
        // Size and time are the entry's own, so for a link they describe the link, while dir and
        // file below describe what it points to.
        if (have_own) {
            e.link = S_ISLNK(own.st_mode);
            e.size = static_cast<std::uint64_t>(own.st_size);
            e.mtime_ms = place_ms(own.st_mtim);
        }
        // The kind is the target's; only a link needs a second look, and an
        // entry's real path is never asked for (resolving it per entry made
        // listing a large tree several times slower).
        struct stat target = own;
        if (!have_own || e.link) {
            // A broken link has no target to look at; mode 0 makes it neither a folder nor a file,
            // and it is still listed.
            if (::stat(it->path().c_str(), &target) != 0) target.st_mode = 0;
        }
        e.dir = S_ISDIR(target.st_mode);
        // A FIFO or device is no file: reading one could block or never end.
        e.file = S_ISREG(target.st_mode);
        out.push_back(std::move(e));
    }
    if (ec) return fail(ec.message());
    return out;
}

Status At::remove(const fs::path& path) const {
    TRY_VOID(nul_free(path.native(), "path"));
    if (!here()) {
        auto done = call(*m_alias, Json{{"op", "remove"}, {"path", path.string()}}, {}, false);
        if (!done) return fail(std::move(done).error());
        // Drops the cached copy too; otherwise an offline host would still be answered with the
        // removed file's content.
        forget(*m_alias, path.string());
        return {};
    }
    // Removes a symbolic link itself and not its target.
    if (::unlink(path.c_str()) != 0) return fail(os_error_text(errno));
    return {};
}

// Runs the companion on a host, with its program name put before the words that the cv builders
// return. An answer is kept for offline use only if nothing is fed on standard input and
// place_cv_reads knows the words: cv::docs_list qualifies, cv::tasks_propose does not.
Result<Ran> At::corvex(const fs::path& folder, const std::vector<std::string>& args,
                       std::string_view stdin_bytes) const {
    if (here()) return fail("local Corvex is called by its own module");
    TRY_VOID(nul_free(folder.native(), "folder"));
    for (const auto& a : args) TRY_VOID(nul_free(a, "argument"));
    std::vector<std::string> argv{"cor-vex"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Json request{{"op", "exec"}, {"cwd", folder.string()}, {"argv", argv}};
    return place_run(*m_alias, request, stdin_bytes, stdin_bytes.empty() && place_cv_reads(args));
}

// An error here means the run could not be made; a companion that ran and failed comes back as a
// CvText marked as not successful.
Result<CvText> At::corvex_text(const fs::path& folder, const std::vector<std::string>& args) const {
    TRY(auto ran, corvex(folder, args));
    return place_cv_text(std::move(ran));
}

Result<CvText> At::corvex_env_text(const fs::path& folder, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env) const {
    if (here()) return fail("local Corvex is called by its own module");
    TRY_VOID(nul_free(folder.native(), "folder"));
    for (const auto& a : args) TRY_VOID(nul_free(a, "argument"));
    // The label holds the variable's name only, so its value stays out of the error text.
    for (const auto& [name, value] : env) TRY_VOID(nul_free(value, "environment value of " + name));
    std::vector<std::string> argv{"cor-vex"};
    argv.insert(argv.end(), args.begin(), args.end());
    Json vars = Json::object();
    // If a name occurs twice, the later value wins.
    for (const auto& [name, value] : env) vars[name] = value;
    const Json request{{"op", "exec"}, {"cwd", folder.string()}, {"argv", argv}, {"env", vars}};
    // Nothing is kept for offline use here, even for words that place_cv_reads would accept.
    TRY(auto ran, place_run(*m_alias, request, {}, false));
    return place_cv_text(std::move(ran));
}

// Here argv is the whole command with its program first; nothing is put before it as corvex does.
Result<Ran> At::forge(const fs::path& folder, const std::vector<std::string>& argv) const {
    if (here()) return fail("local forge calls run in pipelines");
    TRY_VOID(nul_free(folder.native(), "folder"));
    for (const auto& a : argv) TRY_VOID(nul_free(a, "argument"));
    return place_run(*m_alias, Json{{"op", "exec"}, {"cwd", folder.string()}, {"argv", argv}}, {}, false);
}

// Has three outcomes: an error if the request failed, an empty optional if the host's reply holds
// no "frozen" object, and otherwise that object.
Result<std::optional<Json>> At::freeze(std::string_view document) const {
    if (here()) return fail("this computer's freeze is not set through its file service");
    auto reply = call(*m_alias, Json{{"op", "freeze"}}, document, false);
    if (!reply) return fail(std::move(reply).error());
    if (const auto it = reply->head.find("frozen"); it != reply->head.end() && it->is_object())
        return std::optional<Json>(*it);
    return std::optional<Json>();
}

Status At::thaw() const {
    if (here()) return fail("this computer's freeze is not lifted through its file service");
    auto reply = call(*m_alias, Json{{"op", "thaw"}}, {}, false);
    if (!reply) return fail(std::move(reply).error());
    return {};
}

Result<Reply> At::queens(bool add, const std::string& session_id, const std::string& name) const {
    if (here()) return fail("this computer's companion is asked through its own service");
    auto reply = call(*m_alias,
                      Json{{"op", "queens"}, {"action", add ? "add" : "remove"}, {"session_id", session_id},
                           {"name", name}},
                      {}, false);
    if (!reply) return fail(std::move(reply).error());
    return std::move(*reply);
}

// The outer result fails if the whole exchange failed; inside it each root has its own result, so
// one bad root does not spoil the others. Answers are matched to roots by position alone.
Result<std::vector<Result<Json>>> At::bus_lists(const std::vector<std::string>& roots, std::uint32_t limit) const {
    if (here()) return fail("local bus reads run in bus");
    auto reply = call(*m_alias, Json{{"op", "bus_lists"}, {"roots", roots}, {"limit", limit}}, {}, false);
    if (!reply) return fail(std::move(reply).error());
    Json items;
    try {
        // The list comes in the reply's body, unlike the fields that other methods read from its
        // head. Parsing throws on malformed text, which is turned into an error here.
        items = Json::parse(reply->body);
    } catch (const Json::exception& e) {
        return fail(std::string("bus_lists: ") + e.what());
    }
    if (!items.is_array()) return fail("bus_lists: the answer is not a list");
    // A shorter or longer list would attach answers to the wrong roots, so it is refused as a
    // whole.
    if (items.size() != roots.size()) return fail("bus_lists: one answer per root expected");
    std::vector<Result<Json>> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        // Tested first, so "same" wins over any other field. The caller gets a regular document
        // with an empty message list and needs no special case.
        if (item.is_object() && place_bool(item, "same")) {
            out.emplace_back(Json{{"kind", "bus.list"}, {"messages", Json::array()}});
        } else if (item.is_object() && item.contains("err") && item["err"].is_string()) {
            out.emplace_back(fail(place_bus_error(item["err"].get<std::string>())));
        } else if (item.is_object() && item.contains("doc") && item["doc"].is_object()) {
            out.emplace_back(item["doc"]);
        } else {
            out.emplace_back(fail("Corvex on the host gave no answer."));
        }
    }
    return out;
}

// Gives the reply's head on success and otherwise the host's own error text, or "failed" if it
// sent none.
Result<Json> At::mr_update(const fs::path& folder, const std::string& branch, const std::string& target,
                           const std::string& sha) const {
    if (here()) return fail("local updates run in mr_update");
    auto connection = conn(*m_alias);
    if (!connection) return fail(std::move(connection).error());
    const Json request{{"op", "mr_update"}, {"cwd", folder.string()}, {"branch", branch}, {"target", target},
                       {"sha", sha}};
    // Uses the connection directly and not call, which lets it pass its own limit of 600 seconds.
    auto reply = send(*connection, *m_alias, request, {}, std::chrono::seconds(600));
    if (!reply) return fail(std::move(reply).error());
    // Only the boolean true counts as success; 1, "true" or a missing field does not. The
    // is_object test must come first, because value() throws on anything else.
    if (reply->head.is_object() && reply->head.value("ok", Json()) == Json(true)) return reply->head;
    if (reply->head.is_object() && reply->head.contains("err") && reply->head["err"].is_string())
        return fail(reply->head["err"].get<std::string>());
    return fail("failed");
}

}  // namespace corvex::hostfs
