/*
 * Tests an MCP server by starting it, speaking JSON-RPC over its pipes and asking for its tools,
 * then reports the result as JSON with the secrets masked. test_stdio leads: it fills in variable
 * references, starts the child in its own process group, sends initialize, then the initialized
 * notice, then the paged tools/list. Peer owns the child and moves its output through pump into a
 * queue of lines, while error output is kept in a small bounded form. The child is stopped before
 * its error text is read, so that the last words are included. Tool listing knows only the Ask
 * callback and not the transport behind it.
 */
#include "plugins/probe.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/acp.hpp"
#include "forges/pipeline_jobs.hpp"
#include "plugins/changes.hpp"
#include "plugins/mask.hpp"

namespace corvex::plugins {
namespace {

// Once this many lines wait, pump stops polling standard output, so a server that talks too much
// blocks on its full pipe instead of filling memory. One read can bring several lines, so the
// queue may end somewhat above this number.
constexpr std::size_t kProbeQueued = 256;
constexpr std::size_t kProbeTailLines = 3;
constexpr std::size_t kProbeTailChars = 300;
constexpr std::size_t kProbeErrHead = 4096;
constexpr auto kProbeStdioLimit = std::chrono::seconds(30);
// The limit in use: tests shorten it rather than wait the whole of it.
std::atomic<std::int64_t> g_stdio_limit_s{kProbeStdioLimit.count()};
constexpr std::size_t kProbeMaxPages = 20;

bool probe_name_char(char c) { return text::is_ascii_alnum(c) || c == '_'; }

std::optional<std::string> probe_lookup(const EnvMap& map, std::string_view name) {
    auto it = map.find(std::string(name));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::string probe_first_chars(std::string_view text, std::size_t chars) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < chars && pos < text.size(); ++i) (void)utf8::next(text, pos);
    return std::string(text.substr(0, pos));
}

// Zero means the deadline has passed or less than a millisecond is left. Longer waits are cut to
// one minute to fit poll's int; callers ask again in a loop, so a later deadline still holds.
int probe_ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 1000 * 60));
}

}  // namespace

// Works in one pass from left to right, and inserted values are not expanded again. With A unset
// or empty "${A:-x}" gives "x"; with A unset "${A}" and "$A" give nothing. A "$" that starts no
// reference is copied, so "$5" stays "$5", and so is the "$" of a "${" that is never closed.
std::string expand(std::string_view text, const EnvMap& map) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '$' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        if (text[i + 1] == '{') {
            const std::size_t close = text.find('}', i + 2);
            if (close == std::string_view::npos) {
                out += c;
                continue;
            }
            const std::string_view inner = text.substr(i + 2, close - i - 2);
            const std::size_t dash = inner.find(":-");
            const std::string_view name = inner.substr(0, dash);
            auto value = probe_lookup(map, name);
            if (dash != std::string_view::npos) {
                if (value && !value->empty()) out += *value;
                else out += inner.substr(dash + 2);
            } else if (value) {
                out += *value;
            }
            // Rests on the closing brace; the loop's own increment then steps past it. The
            // unbraced form below ends one character early for the same reason.
            i = close;
            continue;
        }
        if (text::is_ascii_alpha(text[i + 1]) || text[i + 1] == '_') {
            std::size_t end = i + 1;
            while (end < text.size() && probe_name_char(text[end])) ++end;
            if (auto value = probe_lookup(map, text.substr(i + 1, end - i - 1))) out += *value;
            i = end - 1;
            continue;
        }
        out += c;
    }
    return out;
}

Result<HttpTarget> expanded(const Entry& entry, const EnvMap& map) {
    HttpTarget t;
    t.url = expand(entry.url, map);
    // The address is checked after expansion because a reference may supply any part of it, even
    // the scheme.
    if (!url_ok(t.url)) return fail("With its references filled in, the address is not an http:// or https:// address.");
    for (const auto& [name, value] : entry.headers) {
        const bool name_ok = !name.empty() && name.size() <= 128 &&
                             std::all_of(name.begin(), name.end(),
                                         [](char ch) { return text::is_ascii_alnum(ch) || ch == '_' || ch == '-'; });
        std::string v = expand(value, map);
        // The length 3 is needed: without it the set would end at its leading NUL and match
        // nothing. A line break in a value would end the header early, and it may come from a
        // variable, so the expanded text is what gets tested.
        if (!name_ok || v.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
            return fail("The header " + utf8::shortened(name) + " does not fit on one line.");
        t.headers.emplace_back(name, std::move(v));
    }
    return t;
}

std::vector<std::string> secrets_of(const Entry& entry, const EnvMap& map) {
    std::vector<std::string> out;
    for (const Pairs* list : {&entry.env, &entry.headers}) {
        for (const auto& [name, value] : *list) {
            // A secret-named value is hidden however short it is; any other
            // value only when it is long enough not to hit ordinary words.
            const std::size_t least = secret_word(name) ? 1 : 8;
            // Expanded with the same map as the values handed to the server, so the list holds
            // what the server really saw and might quote.
            std::string v = expand(value, map);
            if (v.size() >= least) out.push_back(std::move(v));
            // A header's bare token is found too when the sentence quotes it
            // without its scheme word.
            if (auto space = value.find(' '); space != std::string::npos) {
                // With T set to "abc", the header value "Bearer $T" adds both "Bearer abc" and
                // "abc".
                std::string token = expand(std::string_view(value).substr(space + 1), map);
                if (token.size() >= least) out.push_back(std::move(token));
            }
        }
    }
    // Longest first, so a value that holds another is masked whole.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

Json outcome(Clock::time_point started, const std::optional<Json>& server_info, const ToolList& result,
             const std::vector<std::string>& secrets) {
    const auto elapsed = Clock::now() - started;
    const auto ms = static_cast<std::uint64_t>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    Json server;
    // No server information gives a null server; information that is present but not an object
    // gives a server whose name and version are null.
    if (server_info) {
        auto member = [&](const char* k) {
            if (!server_info->is_object()) return Json();
            auto it = server_info->find(k);
            return it == server_info->end() ? Json() : *it;
        };
        server = Json{{"name", member("name")}, {"version", member("version")}};
    }
    Json out = Json::object();
    if (result) {
        Json names = Json::array();
        // At most 60 names are listed, while "tools" still carries the full count.
        for (std::size_t i = 0; i < result->size() && i < 60; ++i) names.push_back((*result)[i]);
        out = Json{{"ok", true}, {"tools", result->size()}, {"names", std::move(names)}, {"server", std::move(server)},
                   {"error", nullptr}};
    } else {
        std::string sentence = result.error();
        // The known values are replaced first, by exact text; redact then handles what it
        // recognises by itself. An empty entry has to be skipped, because it would be found at
        // position 0 forever.
        for (const std::string& s : secrets) {
            for (std::size_t at; !s.empty() && (at = sentence.find(s)) != std::string::npos;)
                sentence.replace(at, s.size(), kMask);
        }
        out = Json{{"ok", false}, {"tools", nullptr}, {"names", Json::array()}, {"server", std::move(server)},
                   {"error", pipeline_jobs::redact(sentence)}};
    }
    out["ms"] = ms;
    out["at"] = now_ms();
    return out;
}

// The child must lead its own process group, since the negative pid signals the whole group. It
// gets up to 300 ms after TERM; KILL follows even if the leader ended sooner, to reach helpers it
// left behind.
void stop(process::Child& child) {
    if (!child.running()) return;
    const pid_t pid = child.pid();
    ::kill(-pid, SIGTERM);
    // The leader is waited for without being reaped, so its group id stays
    // its own until the whole group has had KILL.
    const auto until = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < until) {
        siginfo_t info{};
        // With WNOHANG, waitid also returns 0 when nothing has ended yet. The pid field, zeroed
        // beforehand, tells the two cases apart.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-pid, SIGKILL);
    (void)child.wait();
}

// Keeps the first m_cap bytes of a line and drops the rest up to the line feed: with a cap of 3,
// "abcdef" and a line feed give "abc". The partial line is kept between calls, so a line split
// over two reads comes out whole.
void CappedLines::feed(std::string_view bytes, std::deque<std::string>& out) {
    for (char c : bytes) {
        m_any = true;
        if (c == '\n') {
            out.push_back(std::move(m_line));
            // A moved-from string has no specified content, so it is cleared before the next line
            // is gathered.
            m_line.clear();
            m_any = false;
            continue;
        }
        if (m_line.size() < m_cap) m_line += c;
    }
}

// Hands out a last line that had no line feed. Input that ends in a line feed yields nothing here,
// so no extra empty line appears.
std::optional<std::string> CappedLines::finish() {
    if (!m_any) return std::nullopt;
    m_any = false;
    return std::exchange(m_line, {});
}

std::vector<std::string> read_capped(std::string_view input, std::size_t cap) {
    CappedLines cut(cap);
    std::deque<std::string> lines;
    cut.feed(input, lines);
    std::vector<std::string> out(lines.begin(), lines.end());
    if (auto last = cut.finish()) out.push_back(std::move(*last));
    return out;
}

// A stream without a pipe counts as finished from the start, so pump never touches a descriptor
// that is not there.
Peer::Peer(process::Child child, ErrKeep keep) : m_child(std::move(child)), m_keep(keep) {
    if (!m_child.stdout_fd()) m_out_done = true;
    if (!m_child.stderr_fd()) m_err_done = true;
}

Peer::~Peer() {
    if (m_child.running()) stop(m_child);
}

Status Peer::write_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    // A program that is gone gives EPIPE instead of ending the app.
    if (!m_child.stdin_fd() || !fd_io::write_all(m_child.stdin_fd().get(), line, fd_io::Sink::Pipe))
        return fail("The server closed its input.");
    return {};
}

Status Peer::write_all_and_close(std::string_view text) {
    // Starts as a broken pipe, so a child whose input is missing or already closed reports a
    // failure instead of success. The input is closed whether or not the write worked.
    std::expected<void, int> written = std::unexpected(EPIPE);
    if (m_child.stdin_fd()) written = fd_io::write_all(m_child.stdin_fd().get(), text, fd_io::Sink::Pipe);
    close_input();
    if (!written) return fail(os_error_text(written.error()));
    return {};
}

void Peer::close_input() { m_child.stdin_fd().reset(); }

void Peer::on_err(std::string_view bytes) {
    if (m_keep == ErrKeep::Head) {
        // Only the room left is filled: with 4000 bytes held and 200 arriving, 96 are kept. Later
        // bytes are still read and dropped, so the program does not block on a full error pipe.
        m_head.append(bytes.substr(0, kProbeErrHead - std::min(kProbeErrHead, m_head.size())));
        return;
    }
    m_err.feed(bytes, m_err_lines);
    while (!m_err_lines.empty()) {
        std::string line = utf8::lossy(m_err_lines.front());
        m_err_lines.pop_front();
        std::string kept = probe_first_chars(utf8::trim(line), kProbeTailChars);
        if (kept.empty()) continue;
        // The oldest line makes way, so the tail holds the last three lines that were not blank.
        if (m_tail.size() == kProbeTailLines) m_tail.erase(m_tail.begin());
        m_tail.push_back(std::move(kept));
    }
}

// Waits at most once and reads at most once from each pipe, so callers repeat it until they have
// what they need or their time is up.
void Peer::pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    int out_at = -1;
    int err_at = -1;
    if (!m_out_done && m_lines.size() < kProbeQueued) {
        out_at = n;
        fds[n++] = pollfd{m_child.stdout_fd().get(), POLLIN, 0};
    }
    if (!m_err_done) {
        err_at = n;
        fds[n++] = pollfd{m_child.stderr_fd().get(), POLLIN, 0};
    }
    if (n == 0) {
        // With nothing to poll, a short sleep keeps a looping caller from spinning.
        if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 50)));
        return;
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (r <= 0) return;
    char buf[8192];
    auto read_one = [&](int at, bool is_out) {
        // A closed pipe may be reported as a hang-up without readable data, so that event has to
        // lead to the read too; the read is what finds the end.
        if (at < 0 || !(fds[at].revents & (POLLIN | POLLHUP | POLLERR))) return;
        ssize_t got = ::read(fds[at].fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) return;
        // A read error is treated like the end of the stream. An unfinished last line is still
        // delivered before the descriptor is closed.
        if (got <= 0) {
            if (is_out) {
                if (auto last = m_out.finish()) m_lines.push_back(std::move(*last));
                m_out_done = true;
                m_child.stdout_fd().reset();
            } else {
                if (auto last = m_err.finish()) {
                    m_err_lines.push_back(std::move(*last));
                    // An empty call makes on_err take the line just queued through its usual
                    // trimming and tail.
                    on_err({});
                }
                m_err_done = true;
                m_child.stderr_fd().reset();
            }
            return;
        }
        if (is_out) m_out.feed(std::string_view(buf, static_cast<std::size_t>(got)), m_lines);
        else on_err(std::string_view(buf, static_cast<std::size_t>(got)));
    };
    read_one(out_at, true);
    read_one(err_at, false);
}

// Returns no line in two cases: `ended` is true when the output is finished and false when the
// deadline passed. Queued lines go out before the end is reported, so an answer written just
// before exit is not lost.
std::optional<std::string> Peer::next_line(Clock::time_point deadline, bool& ended) {
    ended = false;
    while (true) {
        if (!m_lines.empty()) {
            std::string line = utf8::lossy(m_lines.front());
            m_lines.pop_front();
            return line;
        }
        if (m_out_done) {
            ended = true;
            return std::nullopt;
        }
        const int left = probe_ms_left(deadline);
        if (left == 0) return std::nullopt;
        pump(left);
    }
}

// Input is closed first, so further writes fail. Standard output is given up at once, but error
// output is drained for up to 500 ms, because the final message may still be in the pipe. The
// limit matters when a process outside the group holds that pipe open.
void Peer::stop_now() {
    close_input();
    stop(m_child);
    m_out_done = true;
    m_child.stdout_fd().reset();
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    while (!m_err_done && Clock::now() < until) pump(probe_ms_left(until));
}

std::string Peer::errors() const {
    if (m_keep == ErrKeep::Head) return m_head;
    std::string out;
    for (const std::string& t : m_tail) {
        if (!out.empty()) out += " \u00b7 ";
        out += t;
    }
    return out;
}

Json init_msg() {
    return Json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "initialize"},
                {"params", Json{{"protocolVersion", "2025-06-18"},
                                {"capabilities", Json::object()},
                                {"clientInfo", Json{{"name", "Corvex Code"}, {"version", CORVEX_VERSION}}}}}};
}

std::optional<std::string> rpc_error(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find("error");
    if (it == answer.end()) return std::nullopt;
    if (it->is_object()) {
        auto m = it->find("message");
        if (m != it->end() && m->is_string()) return m->get<std::string>();
    }
    // An error without a text message is shown as its JSON. The replace handler keeps invalid
    // UTF-8 from throwing.
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Log text, notifications and answers to other requests all give none, and the caller simply reads
// on. The id must come back as an unsigned number; the string "2" does not match 2.
std::optional<Json> answer_to(std::string_view line, std::uint64_t id) {
    auto parsed = corvex::parse_json(utf8::trim(line));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("id");
    if (it == parsed->end() || !it->is_number_unsigned() || it->get<std::uint64_t>() != id) return std::nullopt;
    return std::move(*parsed);
}

ToolList list_tools(const Ask& ask) {
    std::vector<std::string> names;
    std::optional<std::string> cursor;
    for (std::size_t page = 0; page < kProbeMaxPages; ++page) {
        // Id 1 belongs to initialize, so the pages use 2 to 21.
        const std::uint64_t id = page + 2;
        Json params = Json::object();
        if (cursor) params["cursor"] = *cursor;
        Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}, {"params", std::move(params)}};
        auto answer = ask(request, id);
        if (!answer) return std::unexpected(answer.error());
        // An error on a later page discards the names gathered so far; the result is either a list
        // or an error.
        if (auto err = rpc_error(*answer)) return std::unexpected("tools/list: " + *err);
        // Cleared before the answer is read, so a page without a next cursor, or with an empty
        // one, ends the loop. When the page limit is reached first, the names found up to then are
        // returned.
        cursor.reset();
        if (auto res = answer->find("result"); res != answer->end() && res->is_object()) {
            if (auto tools = res->find("tools"); tools != res->end() && tools->is_array()) {
                for (const Json& t : *tools) {
                    if (!t.is_object()) continue;
                    auto n = t.find("name");
                    if (n != t.end() && n->is_string()) names.push_back(n->get<std::string>());
                }
            }
            if (auto next = res->find("nextCursor"); next != res->end() && next->is_string() &&
                                                       !next->get_ref<const std::string&>().empty())
                cursor = next->get<std::string>();
        }
        if (!cursor) break;
    }
    return names;
}

Json test_stdio(const Entry& entry, const std::filesystem::path& folder, const EnvMap& map) {
    const auto started = Clock::now();
    const std::chrono::seconds limit{g_stdio_limit_s.load()};
    // One deadline covers the whole exchange, not each request, so a server with many pages gets
    // no extra time.
    const auto deadline = started + limit;
    const std::vector<std::string> secrets = secrets_of(entry, map);
    const std::string command = expand(entry.command, map);
    auto program = acp::which(command);
    if (!program) return outcome(started, std::nullopt, std::unexpected(command + " was not found on the login PATH."), secrets);
    process::Command cmd(program->string());
    for (const std::string& a : entry.args) cmd.args.push_back(expand(a, map));
    cmd.clear_env = true;
    for (const auto& [k, v] : map) cmd.env[k] = v;
    // Applied after the map, so the entry's own variables win. Their references are looked up in
    // the map alone: an entry with A=x and B=$A gives B the map's A, not "x".
    for (const auto& [k, v] : entry.env) cmd.env[k] = expand(v, map);
    cmd.cwd = folder;
    cmd.in = process::Stdio::pipe();
    cmd.out = process::Stdio::pipe();
    cmd.err = process::Stdio::pipe();
    // stop signals the group by the child's pid, which works only if the child leads a group of
    // its own.
    cmd.group = process::Group::NewGroup;
    auto child = process::Child::start(std::move(cmd));
    if (!child)
        return outcome(started, std::nullopt, std::unexpected(command + " did not start: " + child.error().message), secrets);
    Peer peer(std::move(*child), Peer::ErrKeep::Tail);

    const Ask ask = [&](const Json& request, std::uint64_t id) -> std::expected<Json, std::string> {
        if (auto w = peer.write_line(request.dump(-1, ' ', false, Json::error_handler_t::replace)); !w)
            return std::unexpected(w.error().message);
        while (true) {
            bool ended = false;
            auto line = peer.next_line(deadline, ended);
            if (line) {
                if (auto answer = answer_to(*line, id)) return std::move(*answer);
                continue;
            }
            if (ended) return std::unexpected(std::string("The server ended."));
            return std::unexpected("No answer within " + std::to_string(limit.count()) + " s.");
        }
    };

    std::optional<Json> info;
    ToolList result = [&]() -> ToolList {
        auto init = ask(init_msg(), 1);
        if (!init) return std::unexpected(init.error());
        if (auto err = rpc_error(*init)) return std::unexpected("initialize: " + *err);
        // Set as soon as initialize succeeds, so a server that sends no serverInfo is reported
        // with null members and not as a server that never answered.
        info = Json();
        if (auto res = init->find("result"); res != init->end() && res->is_object()) {
            if (auto si = res->find("serverInfo"); si != res->end()) info = *si;
        }
        if (!peer.write_line(kInitialized)) return std::unexpected(std::string("The server closed its input."));
        return list_tools(ask);
    }();
    // Must come before errors() is read, since the remaining error output is collected here.
    peer.stop_now();
    if (!result) {
        const std::string said = peer.errors();
        // Joined before outcome runs, so secrets the server printed in its error output are masked
        // along with the rest.
        if (!said.empty()) result = std::unexpected(result.error() + " It said: " + said);
    }
    return outcome(started, info, result, secrets);
}

namespace testing {
// None restores the 30 seconds. test_stdio loads the limit once at its start, so a change affects
// only later tests.
void set_stdio_limit(std::optional<std::chrono::seconds> limit) {
    g_stdio_limit_s = limit.value_or(kProbeStdioLimit).count();
}
}  // namespace testing

}  // namespace corvex::plugins
