/*
 * Puts one question to a `claude` child process that resumes a given conversation, and turns its
 * output into an answer or an error. `ask` checks the request, starts the process, hands it to
 * `register_child`, then polls until it exits, is taken away or runs out of time; `parse_answer`
 * and `keep_fork` follow. Two mutex-guarded tables are shared between threads: the running process
 * per side id, and the bases, forks and early stops each side id has collected. Because `stop` and
 * `stop_all` act on the first table, a waiting `ask` learns of a stop by no longer finding its own
 * entry there.
 */
#include "claude/side_chat.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/session_env.hpp"
#include "base/fd_io.hpp"
#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "claude/stream.hpp"
#include "companion/acp.hpp"

extern char** environ;

namespace corvex::side_chat {

namespace {

constexpr std::size_t kCapped = 8;
constexpr std::size_t kMaxSideIds = 64;
constexpr std::size_t kMaxQuestion = 65'536;
// What one output pipe may bring; more is not kept.
constexpr std::size_t kMaxOutput = 64 * 1024 * 1024;

// Where both locks are needed, in `register_child` and `stop`, this one is taken before
// `g_known_mutex`; the reverse order anywhere could deadlock. It is also held while `end` waits
// for a killed process.
std::mutex g_running_mutex;
// The turn beside the process lets `poll` and `stop` tell their own run from a newer one under the
// same side id.
std::map<std::string, std::pair<process::Child, std::uint64_t>> g_running;  // side id -> (process, turn)

std::mutex g_known_mutex;
std::map<std::string, Known> g_known;
// A counter used as a clock: each `touch` stores the next number, so the smallest `last_use` marks
// the side id unused for longest.
std::atomic<std::uint64_t> g_used{0};

// Adds the entry as the newest. An equal entry is removed first, so a repeat moves to the end and
// pushes nothing out: with 8 entries, repeating one leaves the same 8, while a new one drops the
// first. The entry must not be a reference into the list itself.
template <class T>
void push_capped(std::vector<T>& list, const T& entry) {
    std::erase(list, entry);
    if (list.size() >= kCapped) list.erase(list.begin());
    list.push_back(entry);
}

template <class T>
bool contains(const std::vector<T>& list, const T& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

// The side id's record, made under the 64-entry rule, marked as used. The
// known-map lock must be held.
Known& touch(const std::string& side_id) {
    // The returned reference holds only while the lock does, since another caller's `touch` may
    // evict the record. An evicted side id loses its forks, so `ask` then refuses to continue them
    // until a new fork is made.
    auto it = g_known.find(side_id);
    if (it == g_known.end()) {
        if (g_known.size() >= kMaxSideIds) {
            auto oldest = std::min_element(g_known.begin(), g_known.end(), [](const auto& a, const auto& b) {
                return a.second.last_use < b.second.last_use;
            });
            g_known.erase(oldest);
        }
        it = g_known.emplace(side_id, Known{}).first;
    }
    it->second.last_use = ++g_used;
    return it->second;
}

// Ends one process's group and reaps it; errors are of no use here.
void end(process::Child& child) {
    if (child.running()) child.signal_group(SIGKILL);
    (void)child.wait();
}

struct Drained {
    std::string text;
    bool overflow = false;
};

// Reads the pipe to its end on a thread of its own.
std::future<Drained> drain(UniqueFd pipe) {
    // The promise is shared because both the reading thread and the catch block below may have to
    // fulfil it. The thread is detached, so a pipe that stays open cannot hold up the caller
    // beyond the wait in `collect`.
    auto done = std::make_shared<std::promise<Drained>>();
    std::future<Drained> result = done->get_future();
    try {
        std::thread([done, pipe = std::move(pipe)]() mutable {
            std::string bytes;
            bool overflow = false;
            char buf[8192];
            for (;;) {
                ssize_t n = ::read(pipe.get(), buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                // Past the limit the loop goes on reading and drops what does not fit. Leaving the
                // pipe unread would block the child on a full pipe, and it would not exit.
                if (bytes.size() + static_cast<std::size_t>(n) > kMaxOutput) overflow = true;
                else bytes.append(buf, static_cast<std::size_t>(n));
            }
            pipe.reset();
            done->set_value(Drained{utf8::lossy(bytes), overflow});
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the result is ready at once and empty, so `collect` does not sit out
        // its whole limit.
        done->set_value(Drained{});
    }
    return result;
}

Drained collect(std::future<Drained>& f, std::chrono::milliseconds limit) {
    // The pipe can outlive the child when a descendant still holds its write end. After the limit
    // the output counts as empty, without an overflow, and the reading thread is left to itself.
    if (f.wait_for(limit) != std::future_status::ready) return {};
    return f.get();
}

// A default-made value means Gone, which is what `poll` returns with `{}` when the entry is
// missing or belongs to another turn.
struct Poll {
    enum class Kind { Running, Exited, Gone, Error };
    Kind kind = Kind::Gone;
    int code = 0;
    std::string error;
};

Poll poll(const std::string& side_id, std::uint64_t turn) {
    std::lock_guard lock(g_running_mutex);
    auto it = g_running.find(side_id);
    if (it == g_running.end() || it->second.second != turn) return {};
    // Two layers: an error means the process could not be checked, an empty value that it still
    // runs, and a status that it has exited. The entry is dropped in the first and last case, so
    // each outcome is reported once.
    auto st = it->second.first.try_wait();
    if (!st) {
        end(it->second.first);
        g_running.erase(it);
        return {Poll::Kind::Error, 0, st.error().message};
    }
    if (!*st) return {Poll::Kind::Running, 0, {}};
    const int code = (*st)->shell_code();
    g_running.erase(it);
    return {Poll::Kind::Exited, code, {}};
}

std::string_view trim_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return utf8::trim(line);
}

}  // namespace

// `session_id` is written as null when absent, so the key is present either way.
Json SideAnswer::to_json() const {
    Json j = Json::object();
    j["text"] = text;
    j["session_id"] = session_id ? Json(*session_id) : Json(nullptr);
    j["is_error"] = is_error;
    return j;
}

Json SideError::to_json() const {
    Json j = Json::object();
    j["kind"] = kind == Kind::Refused ? "refused" : kind == Kind::Stopped ? "stopped" : "failed";
    j["message"] = message;
    return j;
}

bool valid_side_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return text::is_ascii_alnum(c) || c == '-' || c == '_'; });
}

// Both letter cases pass, so ids are lowercased before they are stored or compared.
bool uuid_form(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!(text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// The question is not among the arguments; `ask` writes it to standard input, which keeps it clear
// of option parsing and argument length limits.
std::vector<std::string> side_args(const std::string& resume_id, bool fork) {
    std::vector<std::string> args{"-p",
                                  "--output-format",
                                  "json",
                                  "--permission-mode",
                                  "plan",
                                  "--tools=Read,Grep,Glob",
                                  "--strict-mcp-config",
                                  R"(--mcp-config={"mcpServers":{}})",
                                  "--permission-prompts",
                                  "none",
                                  "--disallowedTools=Edit,Write,MultiEdit,NotebookEdit,Bash",
                                  "--disable-slash-commands",
                                  "--resume=" + text::lower_ascii(resume_id)};
    // Without this flag the resumed conversation itself grows, which is why `ask` demands a known
    // fork in that case.
    if (fork) args.emplace_back("--fork-session");
    return args;
}

// Accepts a single JSON object, an array of messages, or either of them on a line of its own among
// other text.
std::expected<SideAnswer, std::string> parse_answer(std::string_view stdout_text) {
    constexpr std::string_view kNoAnswer = "The side conversation gave no answer.";
    std::optional<Json> value;
    if (auto whole = parse_json(utf8::trim(stdout_text))) {
        value = std::move(*whole);
    } else {
        // The lines are tried from the last backwards. For "notice\n{...}\n" the split gives
        // "notice", "{...}" and an empty piece; the empty piece does not parse, so the object is
        // taken.
        std::string_view rest = stdout_text;
        std::vector<std::string_view> lines;
        while (true) {
            const auto lf = rest.find('\n');
            lines.push_back(rest.substr(0, lf));
            if (lf == std::string_view::npos) break;
            rest.remove_prefix(lf + 1);
        }
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (auto parsed = parse_json(trim_line(*it))) {
                value = std::move(*parsed);
                break;
            }
        }
    }
    if (!value) return std::unexpected(std::string(kNoAnswer));

    // In an array the last "result" message wins. A lone object is taken whatever its type, and
    // any other JSON value leaves this null and gives no answer.
    const Json* chosen = nullptr;
    if (value->is_array()) {
        for (auto it = value->rbegin(); it != value->rend(); ++it) {
            if (claude_stream::str_of(*it, "type") == "result" && it->at("type").is_string()) {
                chosen = &*it;
                break;
            }
        }
    } else if (value->is_object()) {
        chosen = &*value;
    }
    if (!chosen) return std::unexpected(std::string(kNoAnswer));

    SideAnswer answer;
    answer.text = std::string(utf8::trim(claude_stream::str_of(*chosen, "result")));
    const auto is_error = chosen->find("is_error");
    // Either sign is enough: a boolean true in `is_error`, or a subtype beginning with "error". An
    // `is_error` of another JSON type is ignored.
    answer.is_error = (is_error != chosen->end() && is_error->is_boolean() && is_error->get<bool>()) ||
                      claude_stream::str_of(*chosen, "subtype").starts_with("error");
    const std::string sid = claude_stream::str_of(*chosen, "session_id");
    // An id of another form is dropped while the text is kept: the answer can be shown, but not
    // continued.
    if (uuid_form(sid)) answer.session_id = text::lower_ascii(sid);
    // An error result may be empty, because its flag still tells the caller something.
    if (!answer.is_error && answer.text.empty())
        return std::unexpected(std::string("The side conversation gave an empty answer."));
    return answer;
}

// The text is lowercased first, so the phrases searched for must be lowercase. The first match
// wins, and the exit code appears only when none matches: "Rate limit hit" with code 1 gives the
// usage limit sentence.
std::string failure_text(std::string_view stderr_text, int exit_code) {
    const std::string err = text::lower_ascii(stderr_text);
    auto has = [&](std::string_view word) { return err.find(word) != std::string::npos; };
    if (has("no conversation found"))
        return "The session's conversation is not on this computer any more, so a side conversation cannot start "
               "from it.";
    if (has("not logged in") || has("please run /login") || has("invalid api key"))
        return "Claude Code is not signed in on this computer.";
    if (has("usage limit") || has("rate limit")) return "Claude Code's usage limit is reached. Try again later.";
    return fmt::format("Claude Code ended without an answer (exit code {}).", exit_code);
}

void remember_base(const std::string& side_id, const std::string& base) {
    const std::string id = text::lower_ascii(base);
    std::lock_guard lock(g_known_mutex);
    Known& k = touch(side_id);
    // A ninth different base pushes the oldest out of the list, and `keep_fork` could then no
    // longer recognise that one as a base. The forks are forgotten at that moment, so follow-ups
    // need a new fork. Repeating a known base clears nothing.
    if (!contains(k.bases, id) && k.bases.size() >= kCapped) k.forks.clear();
    // Keeps the two lists apart: an id that is now a base must not be continued as a fork.
    std::erase(k.forks, id);
    push_capped(k.bases, id);
}

void keep_fork(const std::string& side_id, const std::string& resume_id, bool fork, SideAnswer& answer) {
    // `ask` recorded the base before the run, but the record may have been evicted since; this
    // restores it and marks the base as newest.
    if (fork) remember_base(side_id, resume_id);
    if (!answer.session_id) return;
    const std::string id = text::lower_ascii(*answer.session_id);
    // An error result is not continued, nor is a fork that reports the id it was resumed from,
    // since that would be the session's own conversation.
    bool drop = answer.is_error || (fork && id == text::lower_ascii(resume_id));
    // The base check and the insertion below share one lock, so no other thread can make the id a
    // base in between.
    std::lock_guard lock(g_known_mutex);
    if (!drop) {
        auto it = g_known.find(side_id);
        drop = it != g_known.end() && contains(it->second.bases, id);
    }
    // The caller still gets the text; clearing the id leaves it nothing to continue.
    if (drop) {
        answer.session_id.reset();
        return;
    }
    push_capped(touch(side_id).forks, id);
    answer.session_id = id;
}

bool register_child(const std::string& side_id, std::uint64_t turn, process::Child child) {
    std::optional<std::pair<process::Child, std::uint64_t>> replaced;
    // Held to the end, so a `stop` comes either wholly before, leaving a note found below, or
    // wholly after, finding the process in the table.
    std::lock_guard running_lock(g_running_mutex);
    bool was_stopped = false;
    {
        std::lock_guard known_lock(g_known_mutex);
        Known& k = touch(side_id);
        was_stopped = contains(k.stopped_turns, turn);
        // Notes for this turn and earlier ones are spent, which relies on turn numbers rising per
        // side id. With notes 6, 7 and 9, registering turn 7 ends the process and leaves 9.
        std::erase_if(k.stopped_turns, [turn](std::uint64_t t) { return t <= turn; });
    }
    if (was_stopped) {
        end(child);
        return false;
    }
    auto it = g_running.find(side_id);
    if (it != g_running.end()) {
        // The older question's `ask` next sees a turn that is not its own and returns as stopped.
        end(it->second.first);
        it->second = {std::move(child), turn};
    } else {
        g_running.emplace(side_id, std::make_pair(std::move(child), turn));
    }
    return true;
}

// Without a turn, whatever runs under the side id is ended, and nothing is noted if nothing runs.
// With a turn that is not the running one, the running process is left alone and the turn is
// noted; the result is still false.
bool stop(const std::string& side_id, std::optional<std::uint64_t> turn) {
    std::lock_guard running_lock(g_running_mutex);
    auto it = g_running.find(side_id);
    if (it != g_running.end() && (!turn || it->second.second == *turn)) {
        end(it->second.first);
        g_running.erase(it);
        return true;
    }
    // The id is checked here because a malformed one would otherwise create a record and might
    // evict a real one.
    if (turn && valid_side_id(side_id)) {
        std::lock_guard known_lock(g_known_mutex);
        push_capped(touch(side_id).stopped_turns, *turn);
    }
    return false;
}

void stop_all() {
    std::lock_guard lock(g_running_mutex);
    // Each waiting `ask` finds its entry gone at its next poll and returns as stopped.
    for (auto& [id, run] : g_running) end(run.first);
    g_running.clear();
}

// Returns a copy and does not count as a use, so looking at a record does not delay its eviction.
std::optional<Known> known(const std::string& side_id) {
    std::lock_guard lock(g_known_mutex);
    auto it = g_known.find(side_id);
    if (it == g_known.end()) return std::nullopt;
    return it->second;
}

// Blocks the calling thread until the process is done, stopped or timed out, so `stop` has to come
// from another thread.
std::expected<SideAnswer, SideError> ask(const std::string& side_id, std::uint64_t turn, const std::string& cwd,
                                         const std::string& resume_sid, bool fork, const std::string& question,
                                         const Limits& limits) {
    if (!valid_side_id(side_id)) return std::unexpected(SideError::refused("This side conversation has no valid id."));
    if (!uuid_form(resume_sid))
        return std::unexpected(SideError::refused("This session has no Claude Code conversation to start from yet."));
    const std::string resume = text::lower_ascii(resume_sid);
    if (!fork) {
        std::lock_guard lock(g_known_mutex);
        auto it = g_known.find(side_id);
        // The fork must be in this side id's record. Records live in memory, so after a restart an
        // earlier fork is refused too.
        if (it == g_known.end() || contains(it->second.bases, resume) || !contains(it->second.forks, resume))
            return std::unexpected(SideError::refused(
                "A side conversation only continues its own copy of the session, never the session itself."));
    }
    const std::string_view q = utf8::trim(question);
    if (q.empty()) return std::unexpected(SideError::refused("Write a question first."));
    // Counts bytes after trimming: 65,536 pass and 65,537 are refused.
    if (q.size() > kMaxQuestion)
        return std::unexpected(SideError::refused("The question is too long for a side conversation."));
    std::error_code ec;
    // The form with an error code does not throw; a folder that cannot be examined is reported as
    // gone.
    if (!std::filesystem::is_directory(cwd, ec))
        return std::unexpected(SideError::refused("The session's folder is gone: " + utf8::shortened(cwd)));
    if (fork) remember_base(side_id, resume);

    auto exe = acp::which("claude");
    if (!exe)
        return std::unexpected(
            SideError::failed("Claude Code is not installed on this computer (claude is not on the PATH)."));

    process::Command command(exe->string(), side_args(resume, fork));
    command.cwd = cwd;
    command.in = process::Stdio::pipe();
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::pipe();
    // The same variables as a headless session leaves out: a side question
    // must not take itself for a run inside another Claude Code.
    for (char** e = environ; e && *e; ++e) {
        // Removes variables from the child's environment, not from this process. Entries without a
        // name before "=" are skipped.
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        if (claude_stream::stripped_variable(kv.substr(0, eq))) command.unset_env(std::string(kv.substr(0, eq)));
    }
    if (auto path = acp::login_path()) command.set_env("PATH", *path);
    // A helper call of Claude Code: the key the person allowed for helper use.
    for (auto& [name, value] : access::helper_env("claude", access::kUseHelper)) command.set_env(name, value);

    auto started = process::Child::start(std::move(command));
    if (!started)
        return std::unexpected(
            SideError::failed("The side conversation could not start: " + started.error().message));
    process::Child child = std::move(*started);
    if (!child.stdin_fd() || !child.stdout_fd() || !child.stderr_fd()) {
        end(child);
        return std::unexpected(SideError::failed("The side conversation could not start."));
    }
    // The pipe ends are taken out before the child moves into the shared table, where another
    // thread may end and erase it at any time.
    UniqueFd in = std::move(child.stdin_fd());
    UniqueFd out = std::move(child.stdout_fd());
    UniqueFd err = std::move(child.stderr_fd());
    if (!register_child(side_id, turn, std::move(child))) return std::unexpected(SideError::stopped());

    try {
        // Writing can block when the question is larger than the pipe's buffer, so it has a thread
        // of its own and the watch can start. That thread may outlive this call, hence the copy of
        // the text. Closing the pipe afterwards tells the child that the question is complete.
        std::thread([in = std::move(in), text = std::string(q)]() mutable {
            (void)fd_io::write_all(in.get(), text, fd_io::Sink::Pipe);
            in.reset();
        }).detach();
    } catch (const std::system_error&) {
        // Standard input closes here: Claude Code reads an empty question.
    }
    // Reading must begin before the wait for exit, as a child blocked on a full pipe would not
    // finish.
    auto out_text = drain(std::move(out));
    auto err_text = drain(std::move(err));

    const auto begin = std::chrono::steady_clock::now();
    int code = 0;
    for (;;) {
        Poll p = poll(side_id, turn);
        if (p.kind == Poll::Kind::Exited) {
            code = p.code;
            break;
        }
        // The entry was removed by `stop` or `stop_all`, or replaced by a newer question for the
        // same side id.
        if (p.kind == Poll::Kind::Gone) return std::unexpected(SideError::stopped());
        if (p.kind == Poll::Kind::Error)
            return std::unexpected(SideError::failed("The side conversation could not be watched: " + p.error));
        if (std::chrono::steady_clock::now() - begin > limits.watch) {
            (void)stop(side_id, turn);
            // Rounded up, so a short limit does not read as 0 minutes: 600 s gives 10, 90 s gives
            // 2.
            const auto minutes = std::chrono::ceil<std::chrono::minutes>(limits.watch).count();
            return std::unexpected(SideError::failed(
                fmt::format("The side conversation took longer than {} minutes and was ended.", minutes)));
        }
        std::this_thread::sleep_for(limits.poll);
    }

    // The two waits follow each other, so with the default limits up to 10 seconds may pass after
    // the exit.
    Drained out_result = collect(out_text, limits.output_wait);
    Drained err_result = collect(err_text, limits.output_wait);
    if (out_result.overflow) return std::unexpected(SideError::failed("The side conversation's answer was too large."));
    auto answer = parse_answer(out_result.text);
    if (!answer) {
        // The output is parsed before the exit code is looked at, so a readable answer counts even
        // when the code is not 0. The code decides only which failure sentence is given.
        if (code != 0) return std::unexpected(SideError::failed(failure_text(err_result.text, code)));
        return std::unexpected(SideError::failed(answer.error()));
    }
    keep_fork(side_id, resume, fork, *answer);
    return std::move(*answer);
}

}  // namespace corvex::side_chat
