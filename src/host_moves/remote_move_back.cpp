#include "host_moves/remote_move_back.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/poison_lock.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "remote/host_runs.hpp"
#include "remote/runner.hpp"
#include "session_data/reader.hpp"

namespace corvex::remote_move_back {

using namespace std::chrono_literals;
using remote_move::has_control;
using remote_move::has_dotdot;
using remote_move::last_line;
using remote_move::Moved;
using remote_move::Names;
using remote_move::Runners;

namespace {

constexpr auto kHostFetchLimit = 120s;
constexpr auto kHereProbeLimit = 60s;
constexpr auto kWriteLimit = 600s;
constexpr auto kFinalLimit = 30s;
constexpr auto kHereTxLimit = 20s;
constexpr auto kFolderLimit = 20s;
constexpr auto kEndLimit = 15s;

constexpr std::string_view kHostBase = "\"$HOME/.claude\"";
constexpr std::string_view kTurnStarted = "Its turn started on the Host during the move. Move it when the turn ends.";

std::string host_locate(std::string_view folder, std::string_view id) { return locate(kHostBase, folder, id); }

std::expected<std::string, std::string> here_locate(std::string_view folder, std::string_view id) {
    auto base = here_base();
    if (!base) return std::unexpected(std::string("this computer's transcript could not be read"));
    return locate(*base, folder, id);
}

// Copies the host's transcript here as planned; the bytes sent.
std::expected<std::uint64_t, std::string> write_here(const Runner& here, std::string_view cwd, std::string_view id,
                                                     const TxPlan& plan, std::string bytes) {
    const std::uint64_t total = bytes.size();
    auto found = here_locate(cwd, id);
    if (!found) return std::unexpected(std::move(found).error());
    std::string input = plan.kind == TxPlan::Kind::Append ? bytes.substr(plan.from) : std::move(bytes);
    const std::uint64_t sent = input.size();
    std::string script;
    script += "set -e\n";
    script += "umask 077\n";
    script += *found;
    script += "mkdir -p \"$(dirname \"$f\")\"\n";
    script += remote_move::write_command(plan, total, "wc -c < \"$f.tmp\" | tr -d ' '") + "\n";
    script += "wc -c < \"$f\" | tr -d ' '\n";
    auto ran = here(script, std::move(input), kWriteLimit);
    if (!ran) return std::unexpected(std::move(ran).error());
    const auto number = text::parse_u64(utf8::trim(ran->out)).value_or(0);
    if (!ran->ok || number != total) {
        return std::unexpected(fmt::format("the transcript is {} bytes on this computer, {} on the Host ({})", number,
                                           total, last_line(ran->err)));
    }
    return sent;
}

// The host's transcript still has the length that was copied.
std::expected<void, std::string> final_check(const Runner& host, std::string_view folder, std::string_view id,
                                             std::uint64_t copied) {
    std::string script = host_locate(folder, id) +
                         "if [ -f \"$f\" ]; then echo \"@@size $(wc -c < \"$f\" | tr -d ' ')\"; else echo '@@size -'; fi\n";
    auto ran = host(script, std::nullopt, kFinalLimit);
    if (!ran) return std::unexpected(std::move(ran).error());
    std::optional<std::string_view> size;
    for (auto line : text::lines(ran->out)) {
        if (line.starts_with("@@size ")) size = line.substr(7);
    }
    if (!size) return std::unexpected(fmt::format("the Host's transcript could not be read ({})", last_line(ran->err)));
    auto n = text::parse_u64(utf8::trim(*size));
    if (n && *n != copied) return std::unexpected(std::string(kTurnStarted));
    return {};
}

}  // namespace

Json BackPlan::to_json() const {
    Json doc = Json::object();
    doc["rcwd"] = rcwd;
    doc["transcript"] = transcript ? transcript->to_json() : Json(nullptr);
    doc["repo"] = repo;
    doc["same"] = same;
    doc["behind"] = behind;
    doc["missing"] = missing;
    doc["blocked"] = blocked ? Json(*blocked) : Json(nullptr);
    return doc;
}

std::string conflict_text(std::uint64_t here_len, std::uint64_t host_len) {
    return fmt::format(
        "Its conversation on this computer has lines of its own ({} bytes here, {} on the Host). Nothing was replaced; "
        "compare the two files first.",
        here_len, host_len);
}

std::string label(std::string_view folder) { return "this computer's " + std::string(folder); }

bool folder_ok(std::string_view path) {
    return !path.empty() && path.front() == '/' && !has_dotdot(path) && !has_control(path);
}

std::string locate(std::string_view base, std::string_view folder, std::string_view id) {
    const std::string slug = remote_move::slug(folder);
    std::string s;
    s += "R=" + std::string(base) + "/projects\n";
    s += fmt::format("f=\"$R/{}/{}.jsonl\"\n", slug, id);
    s += fmt::format("if [ ! -f \"$f\" ]; then for g in \"$R\"/*/{}.jsonl; do [ -f \"$g\" ] && {{ f=\"$g\"; break; }}; "
                     "done; fi\n",
                     id);
    return s;
}

std::optional<std::string> here_base() {
    auto dir = session_data::config_dir();
    if (!dir) return std::nullopt;
    return remote::sq(dir->string());
}

std::expected<std::string, std::string> checked(const std::string& alias, std::string_view folder) {
    auto home = remote_move::host_home(alias);
    if (!home) return std::unexpected(std::move(home).error());
    if (auto refused = remote_move::jailed(alias, folder, {})) return std::unexpected(*refused);
    return *home;
}

std::expected<std::pair<TxPlan, std::string>, std::string> plan_transcript(const Runner& host, const Runner& here,
                                                                           std::string_view host_folder,
                                                                           std::string_view here_folder,
                                                                           std::string_view id) {
    auto fetched = host(host_locate(host_folder, id) + "if [ -f \"$f\" ]; then echo 1; cat \"$f\"; else echo 0; fi\n",
                        std::nullopt, kHostFetchLimit);
    if (!fetched) return std::unexpected(std::move(fetched).error());
    const auto nl = fetched->out.find('\n');
    if (nl == std::string::npos) {
        return std::unexpected(fmt::format("the Host's transcript could not be read ({})", last_line(fetched->err)));
    }
    if (std::string_view(fetched->out).substr(0, nl) != "1") return std::pair{TxPlan{}, std::string()};
    std::string bytes = fetched->out.substr(nl + 1);
    std::string().swap(fetched->out);

    auto found = here_locate(here_folder, id);
    if (!found) return std::unexpected(std::move(found).error());
    std::string script = *found;
    script += "if [ -f \"$f\" ]; then s=$(wc -c < \"$f\" | tr -d ' '); else s=0; fi\n";
    script += "from=$((s > 65536 ? s - 65536 : 0))\n";
    script += "echo \"$s $from\"\n";
    script += "if [ \"$s\" -gt 0 ]; then tail -c +$((from + 1)) \"$f\" | head -c $((s - from)); fi\n";
    auto probed = here(script, std::nullopt, kHereProbeLimit);
    if (!probed) return std::unexpected(std::move(probed).error());
    auto plan = remote_move::read_probe(*probed, bytes, "this computer's transcript");
    if (!plan) return std::unexpected(std::move(plan).error());
    return std::pair{*plan, std::move(bytes)};
}

std::expected<std::optional<std::uint64_t>, std::string> here_tx(const Runner& here, std::string_view folder,
                                                                 std::string_view id,
                                                                 std::optional<std::uint64_t> cut) {
    if (!folder_ok(folder) || !remote_move::claude_id_ok(id)) return std::unexpected(std::string("invalid session"));
    auto found = here_locate(folder, id);
    if (!found) return std::unexpected(std::move(found).error());
    auto ran = here(*found + "if [ -f \"$f\" ]; then printf '@@file %s\\n' \"$f\"; fi\n", std::nullopt, kHereTxLimit);
    if (!ran) return std::unexpected(std::move(ran).error());
    std::optional<std::string> file;
    for (auto line : text::lines(ran->out)) {
        if (line.starts_with("@@file ")) {
            file = std::string(line.substr(7));
            break;
        }
    }
    if (!file) {
        if (!ran->err.empty()) {
            return std::unexpected(fmt::format("this computer's transcript could not be read ({})", last_line(ran->err)));
        }
        return std::optional<std::uint64_t>{};
    }
    struct stat st {};
    if (::stat(file->c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!cut || *cut >= size) return std::optional<std::uint64_t>{size};
    // Only a regular file of that name is cut, never one a link points to.
    UniqueFd fd(::open(file->c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(os_error_text(errno));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(os_error_text(EINVAL));
    if (::ftruncate(fd.get(), static_cast<off_t>(*cut)) != 0) return std::unexpected(os_error_text(errno));
    if (::fsync(fd.get()) != 0) return std::unexpected(os_error_text(errno));
    return std::optional<std::uint64_t>{*cut};
}

std::expected<BackPlan, std::string> plan_with(const Runner& host, const Runner& here, std::string_view home,
                                               std::string_view rcwd, std::string_view cwd, std::string_view id) {
    const bool rcwd_form = rcwd == "~" || rcwd.starts_with("~/") || rcwd.starts_with("/");
    if (!folder_ok(cwd) || rcwd.empty() || !rcwd_form || has_dotdot(rcwd)) {
        return std::unexpected(std::string("invalid folder"));
    }
    if (!id.empty() && !remote_move::claude_id_ok(id)) return std::unexpected(std::string("invalid session"));
    BackPlan plan;
    plan.rcwd = remote_move::absolute(home, rcwd);
    bool conflict = false;
    if (!id.empty()) {
        auto tx = plan_transcript(host, here, plan.rcwd, cwd, id);
        if (!tx) return std::unexpected(std::move(tx).error());
        plan.transcript = tx->first;
        if (tx->first.kind == TxPlan::Kind::Conflict) {
            plan.blocked = conflict_text(tx->first.there, tx->first.here);
            conflict = true;
        }
    }
    auto there = here(fmt::format("[ -d {} ] && echo yes; true", remote::sq(cwd)), std::nullopt, kFolderLimit);
    if (!there) return std::unexpected(std::move(there).error());
    if (utf8::trim(there->out) != "yes") {
        plan.missing = true;
        if (!conflict) plan.blocked = fmt::format("{} is not on this computer. Set the folder up here first.", cwd);
        return plan;
    }
    const std::string to_label = label(cwd);
    auto read = remote_move::read_both_as(host, here, plan.rcwd, cwd, to_label, Names{"the Host", "this computer"});
    if (!read) return std::unexpected(std::move(read).error());
    if (std::holds_alternative<remote_move::NotRepo>(*read)) return plan;
    if (auto* refusal = std::get_if<remote_move::Refusal>(&*read)) {
        if (!conflict) plan.blocked = refusal->sentence;
        return plan;
    }
    const auto& both = std::get<remote_move::Both>(*read);
    plan.repo = true;
    plan.same = both.from.same_work(both.to);
    const bool heads_equal = both.from.head == both.to.head;
    if (auto why = remote_move::block(both.from, both.to, to_label, "the Host")) {
        if (!conflict) plan.blocked = *why;
        plan.behind = !heads_equal;
        return plan;
    }
    if (heads_equal) return plan;
    plan.behind = true;
    auto files = remote_move::unpushed(host, both.from.top, both.from.head.value_or(""), both.to.head);
    if (!files) return std::unexpected(std::move(files).error());
    std::vector<std::string> secrets;
    for (const auto& p : *files) {
        if (remote_move::secret_like(p)) secrets.push_back(p);
    }
    if (!secrets.empty() && !conflict) {
        std::string joined;
        for (const auto& p : secrets) joined += (joined.empty() ? "" : ", ") + p;
        plan.blocked = fmt::format(
            "Unpushed commits on the Host contain files that look like secrets: {}. The move would push them to "
            "origin, so nothing was moved. Take them out of those commits on the Host, then move again.",
            joined);
    }
    return plan;
}

std::expected<Moved, std::string> move_with(const Runners& host, const Runners& here, std::string_view home,
                                            std::string_view rcwd, std::string_view cwd, std::string_view id) {
    auto plan = plan_with(host, here, home, rcwd, cwd, id);
    if (!plan) return std::unexpected(std::move(plan).error());
    if (plan->blocked) return std::unexpected(*plan->blocked);
    Moved moved;
    moved.home = std::string(home);
    moved.rcwd = plan->rcwd;
    std::optional<std::uint64_t> copied;
    if (!id.empty()) {
        auto tx = plan_transcript(host, here, plan->rcwd, cwd, id);
        if (!tx) return std::unexpected(std::move(tx).error());
        auto& [tp, bytes] = *tx;
        if (tp.kind == TxPlan::Kind::Conflict) return std::unexpected(conflict_text(tp.there, tp.here));
        if (tp.kind != TxPlan::Kind::None) copied = bytes.size();
        if (tp.kind == TxPlan::Kind::New || tp.kind == TxPlan::Kind::Append) {
            auto sent = write_here(here, cwd, id, tp, std::move(bytes));
            if (!sent) return std::unexpected(std::move(sent).error());
            moved.transcript_bytes = *sent;
        }
    }
    if (plan->repo && !plan->same) {
        auto done = remote_move::move_work(host, here, plan->rcwd, cwd, label(cwd), Names{"the Host", "this computer"},
                                           moved);
        if (!done) {
            // A put-back that could not finish here is finished at the next start too.
            if (auto file = put_backs_file()) note_put_back(*file, here, std::string(cwd));
            return std::unexpected(std::move(done).error());
        }
    }
    if (copied) {
        auto still = final_check(host, plan->rcwd, id, *copied);
        if (!still) return std::unexpected(std::move(still).error());
    }
    return moved;
}

// --- pending moves back ---

namespace {

struct Unit {};
Poisonable<Unit>& pending_gate() {
    static Poisonable<Unit> gate;
    return gate;
}

std::atomic<std::uint64_t> g_last_stamp{0};

void raise_stamp(std::uint64_t at) {
    auto seen = g_last_stamp.load();
    while (seen < at && !g_last_stamp.compare_exchange_weak(seen, at)) {
    }
}

std::uint64_t plus_one(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// One entry as the reader accepts it (not yet checked against the rules).
std::optional<PendingBack> accepted(const Json& e) {
    if (!e.is_object()) return std::nullopt;
    auto host = e.find("host");
    auto id = e.find("id");
    if (host == e.end() || id == e.end() || !host->is_string() || !id->is_string()) return std::nullopt;
    PendingBack p;
    p.host = host->get<std::string>();
    p.id = id->get<std::string>();
    if (auto run = e.find("run"); run != e.end() && !run->is_null()) {
        if (!run->is_object()) return std::nullopt;
        auto r = remote::HostRun::from_json(*run);
        // A run that does not read makes the entry invalid, not run-less.
        p.run = r ? *r : remote::HostRun{};
    }
    if (auto at = e.find("at"); at != e.end()) {
        if (!at->is_number_unsigned()) return std::nullopt;
        p.at = at->get<std::uint64_t>();
    }
    return p;
}

bool valid_entry(const PendingBack& p) {
    if (!back_id_ok(p.host, p.id)) return false;
    return !p.run || (p.run->alias == p.host && p.run->valid());
}

}  // namespace

Json PendingBack::to_json() const {
    Json doc = Json::object();
    doc["host"] = host;
    doc["id"] = id;
    if (run) doc["run"] = run->to_json();
    doc["at"] = at;
    return doc;
}

bool end_id_ok(std::string_view id) {
    return !id.empty() && id.size() <= 128 &&
           std::all_of(id.begin(), id.end(), [](char c) { return text::is_ascii_alnum(c) || c == '-'; });
}

bool back_id_ok(std::string_view host, std::string_view id) {
    const bool host_ok = !host.empty() && host.size() <= 128 && host.front() != '-' && host != "local" &&
                         std::all_of(host.begin(), host.end(), [](char c) {
                             return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '@';
                         });
    return host_ok && end_id_ok(id);
}

std::expected<std::filesystem::path, std::string> pending_file() {
    auto path = remote::data_file("cloud-moved-back.json");
    if (!path) return std::unexpected(std::string("the app's data folder is not ready"));
    return *path;
}

std::vector<PendingBack> load_pending(const std::filesystem::path& path) {
    auto read = state_file::read_json(path);
    if (!read || read->state != state_file::ReadState::Loaded || !read->doc || !read->doc->is_array()) return {};
    std::vector<PendingBack> all;
    for (const auto& e : *read->doc) {
        auto p = accepted(e);
        if (!p) return {};
        all.push_back(std::move(*p));
    }
    std::vector<PendingBack> out;
    for (auto& p : all) {
        if (out.size() >= kMaxPending) break;
        if (valid_entry(p)) out.push_back(std::move(p));
    }
    for (const auto& p : out) raise_stamp(p.at);
    return out;
}

std::expected<void, std::string> save_pending(const std::filesystem::path& path, const std::vector<PendingBack>& list) {
    if (list.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) return std::unexpected(os_error_text(ec.value()));
        return {};
    }
    Json doc = Json::array();
    for (const auto& p : list) doc.push_back(p.to_json());
    auto written = state_file::write_json(path, doc, state_file::WriteOptions{.mode = 0600});
    if (!written) return std::unexpected(written.error().message);
    return {};
}

std::expected<std::vector<PendingBack>, std::string> list_pending(const std::filesystem::path& path) {
    auto held = pending_gate().lock();
    if (!held) return std::unexpected(std::string("the pending moves are locked"));
    return load_pending(path);
}

std::optional<std::pair<std::size_t, PendingBack>> pick(const std::vector<PendingBack>& list, std::string_view id,
                                                        std::optional<std::uint64_t> at) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].id != id) continue;
        if (at) {
            if (list[i].at == *at) return std::pair{i, list[i]};
            continue;
        }
        if (!best || list[i].at >= list[*best].at) best = i;
    }
    if (!best) return std::nullopt;
    return std::pair{*best, list[*best]};
}

std::expected<std::uint64_t, std::string> mark_with(const std::filesystem::path& path, const std::string& host,
                                                    const std::string& id) {
    std::optional<remote::HostRun> run = remote::host_run(id);
    if (run && (run->alias != host || !run->valid())) run.reset();
    auto held = pending_gate().lock();
    if (!held) return std::unexpected(std::string("the pending moves are locked"));
    auto list = load_pending(path);
    if (list.size() >= kMaxPending) return std::unexpected(std::string("too many moves back are pending"));
    std::uint64_t largest = 0;
    for (const auto& p : list) largest = std::max(largest, p.at);
    const std::uint64_t after_list = list.empty() ? 1 : plus_one(largest);
    std::uint64_t at = 0;
    auto seen = g_last_stamp.load();
    do {
        at = std::max({now_ms(), after_list, plus_one(seen)});
    } while (!g_last_stamp.compare_exchange_weak(seen, at));
    list.push_back(PendingBack{host, id, run, at});
    auto saved = save_pending(path, list);
    if (!saved) return std::unexpected(std::move(saved).error());
    return at;
}

std::expected<void, std::string> unmark_with(const std::filesystem::path& path, const std::string& id,
                                             std::optional<std::uint64_t> at, bool forget) {
    auto held = pending_gate().lock();
    if (!held) return std::unexpected(std::string("the pending moves are locked"));
    auto list = load_pending(path);
    auto picked = pick(list, id, at);
    if (!picked) return {};
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(picked->first));
    const auto& entry = picked->second;
    if (entry.run && !forget && !remote::host_run(id)) remote::set_run(id, *entry.run);
    return save_pending(path, list);
}

std::string end_moved_script(const std::string& id, const remote::HostRun& run) {
    const std::string tmux = remote::run_tmux(run);
    std::string same = remote::same_script(tmux, "grep", id, run);
    while (!same.empty() && text::is_ascii_space(same.back())) same.pop_back();
    const std::string sid = remote::sq(run.tmux_id);
    const std::string expect = remote::sq(fmt::format("{} {} {}", run.tmux_id, run.created, remote::tmux_name(id)));
    constexpr std::string_view gone = "@@gone";
    constexpr std::string_view patterns =
        "*\"can't find session\"*|*\"no server running\"*|*\"No such file or directory\"*|*\"Connection refused\"*";
    std::string script = remote::proved_end_script(tmux, id, run);
    if (!script.empty() && script.back() != '\n') script += '\n';
    script += "if [ \"$( { " + same + "; } )\" = @@same ]; then echo @@stays; else d=\"$(" + tmux +
              " display-message -p -t " + sid +
              " '#{session_id} #{session_created} #{session_name}' 2>/dev/null)\"; if [ -n \"$d\" ]; then if [ \"$d\" = " +
              expect + " ]; then echo @@stays; else echo " + std::string(gone) + "; fi; elif e=\"$(LC_ALL=C " + tmux +
              " has-session -t " + sid + " 2>&1 >/dev/null)\"; then echo @@stays; else case \"$e\" in " +
              std::string(patterns) + ") echo " + std::string(gone) + ";; *) echo @@stays;; esac; fi; fi\n";
    return script;
}

std::expected<void, std::string> end_moved_with(const std::filesystem::path& path, const std::string& host,
                                                const std::string& id, std::optional<std::uint64_t> at,
                                                const remote::Runner& runner) {
    std::optional<PendingBack> entry;
    {
        auto held = pending_gate().lock();
        if (!held) return std::unexpected(std::string("the pending moves are locked"));
        auto picked = pick(load_pending(path), id, at);
        if (!picked) return {};
        entry = std::move(picked->second);
    }
    if (entry->host != host) return std::unexpected(std::string("invalid session"));
    if (entry->run && entry->run->alias == host && entry->run->valid()) {
        auto ran = runner(host, end_moved_script(id, *entry->run), kEndLimit);
        if (!ran) return std::unexpected(std::move(ran).error());
        if (!ran->ok) return std::unexpected(fmt::format("The Host's agent did not end. ({})", last_line(ran->err)));
        bool gone = false;
        for (auto line : text::lines(ran->out)) gone = gone || utf8::trim(line) == "@@gone";
        if (!gone) return std::unexpected(std::string("The Host's agent did not end."));
        if (remote::host_run(id) == entry->run) remote::forget_run(id);
    }
    auto held = pending_gate().lock();
    if (!held) return std::unexpected(std::string("the pending moves are locked"));
    auto list = load_pending(path);
    const auto before = list.size();
    std::erase(list, *entry);
    if (list.size() != before) return save_pending(path, list);
    return {};
}

// --- put-backs left on this computer ---

namespace {

std::mutex& put_backs_mutex() {
    static std::mutex m;
    return m;
}

std::vector<std::string> load_put_backs(const std::filesystem::path& path) {
    std::vector<std::string> out;
    auto read = state_file::read_json(path);
    if (!read || read->state != state_file::ReadState::Loaded || !read->doc || !read->doc->is_array()) return out;
    for (const auto& e : *read->doc) {
        if (e.is_string() && folder_ok(e.get<std::string>())) out.push_back(e.get<std::string>());
    }
    return out;
}

void save_put_backs(const std::filesystem::path& path, const std::vector<std::string>& folders) {
    if (folders.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return;
    }
    (void)state_file::write_json(path, Json(folders), state_file::WriteOptions{.mode = 0600});
}

}  // namespace

std::expected<std::filesystem::path, std::string> put_backs_file() {
    auto path = remote::data_file("cloud-put-backs.json");
    if (!path) return std::unexpected(std::string("the app's data folder is not ready"));
    return *path;
}

void note_put_back(const std::filesystem::path& path, const Runner& here, const std::string& folder) {
    if (!folder_ok(folder)) return;
    auto ran = here("cd " + remote::sq(folder) +
                        " 2>/dev/null || exit 0\ng=$(git rev-parse --git-path corvex-move-undo 2>/dev/null) || exit 0\n"
                        "[ -d \"$g\" ] && echo @@left\nexit 0\n",
                    std::nullopt, 30s);
    if (!ran) return;  // unknown: the next move finishes it all the same
    const bool left = ran->out.find("@@left") != std::string::npos;
    std::lock_guard lock(put_backs_mutex());
    auto folders = load_put_backs(path);
    auto it = std::find(folders.begin(), folders.end(), folder);
    if (left == (it != folders.end())) return;
    if (left) {
        folders.push_back(folder);
    } else {
        folders.erase(it);
    }
    save_put_backs(path, folders);
}

void finish_put_backs(const std::filesystem::path& path, const Runner& here) {
    std::vector<std::string> folders;
    {
        std::lock_guard lock(put_backs_mutex());
        folders = load_put_backs(path);
    }
    std::vector<std::string> finished;
    for (const auto& folder : folders) {
        auto done = remote_move::put_back(here, remote_move::finish_script(folder), std::nullopt);
        if (done.kind != remote_move::PutBack::Kind::Failed) finished.push_back(folder);
    }
    if (finished.empty()) return;
    std::lock_guard lock(put_backs_mutex());
    auto now = load_put_backs(path);
    std::erase_if(now, [&](const std::string& f) { return std::find(finished.begin(), finished.end(), f) != finished.end(); });
    save_put_backs(path, now);
}

namespace testing {
std::uint64_t last_stamp() { return g_last_stamp.load(); }
}  // namespace testing

}  // namespace corvex::remote_move_back
