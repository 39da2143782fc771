/*
 * Remembers the one daemon this app started and ends it again, provided that it is still the same
 * process. After a start, note_started compares the running daemons with snapshots taken before it
 * and writes a Record for the first one that is new and bound to the expected socket. At the stop,
 * stop_recorded_at reads the record, has verdict compare it with the pid file and the running
 * process, asks for a shutdown over the socket, and only then turns to signals. init must have set
 * the folder before note_started or stop_on_exit can do anything; main takes its folder directly.
 */
#include "companion/own_daemon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <csignal>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/instance_find.hpp"
#include "companion/instance_http.hpp"
#include "platform/platform.hpp"

namespace corvex::own_daemon {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::mutex g_dir_lock;
std::optional<fs::path> g_dir;  // guarded by g_dir_lock; set once

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && text::is_ascii_space(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !text::is_ascii_space(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Compares the path elements without asking the file system: symbolic links are not resolved, and
// "/a/b" differs from "/a/b/".
bool same_path(const fs::path& a, const fs::path& b) { return a == b; }

}  // namespace

Json Record::to_json() const {
    Json doc = Json::object();
    doc["schema"] = schema;
    doc["pid"] = pid;
    doc["socket"] = socket;
    doc["data_dir"] = data_dir;
    doc["start"] = start;
    doc["command"] = command;
    return doc;
}

std::optional<Record> Record::from_json(const Json& doc) {
    if (!doc.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> const Json* {
        auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? &*it : nullptr;
    };
    auto pid = doc.find("pid");
    // The range is checked before the cast below, which would otherwise turn a too large number
    // into the id of some other process. Negative and fractional numbers are refused as well.
    if (pid == doc.end() || !pid->is_number_unsigned() || pid->get<std::uint64_t>() > std::numeric_limits<Pid>::max()) {
        return std::nullopt;
    }
    const Json* schema = text("schema");
    const Json* socket = text("socket");
    const Json* data_dir = text("data_dir");
    const Json* start = text("start");
    const Json* command = text("command");
    // All five strings must be present, though they may be empty here; verdict is what turns down
    // an empty start.
    if (!schema || !socket || !data_dir || !start || !command) return std::nullopt;
    return Record{.schema = schema->get<std::string>(),
                  .pid = static_cast<Pid>(pid->get<std::uint64_t>()),
                  .socket = socket->get<std::string>(),
                  .data_dir = data_dir->get<std::string>(),
                  .start = start->get<std::string>(),
                  .command = command->get<std::string>()};
}

void init(const fs::path& folder) {
    std::lock_guard lock(g_dir_lock);
    // The first folder wins; later calls change nothing, so the record's place stays the same for
    // the whole run.
    if (!g_dir) g_dir = folder;
}

std::optional<fs::path> dir() {
    std::lock_guard lock(g_dir_lock);
    return g_dir;
}

// Takes what stands between the first marker and the next ")": "daemon started (PID 4321)" hands
// "4321" to parse_pid. Without the marker or the bracket there is no id.
std::optional<Pid> announced_pid(std::string_view text) {
    constexpr std::string_view marker = "daemon started (PID ";
    auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + marker.size());
    auto close = rest.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    return parse_pid(text::trim_ascii(rest.substr(0, close)));
}

bool is_cor_vex(std::string_view path_text) {
    auto slash = path_text.find_last_of("/\\");
    // Lower case comes first, so that an upper-case extension is cut too: "C:\bin\Cor-Vex.EXE"
    // becomes "cor-vex.exe" and then "cor-vex".
    std::string name = text::lower_ascii(slash == std::string_view::npos ? path_text : path_text.substr(slash + 1));
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    return name == "cor-vex";
}

bool is_daemon_command(std::string_view command) {
    std::string_view t = text::trim_ascii(command);
    std::string_view program;
    std::string_view rest;
    if (t.starts_with('"')) {
        auto close = t.find('"', 1);
        if (close == std::string_view::npos) {
            // An unclosed quote leaves rest empty, so the command fails the test for "serve"
            // below.
            program = t.substr(1);
        } else {
            program = t.substr(1, close - 1);
            rest = t.substr(close + 1);
        }
    } else {
        size_t end = 0;
        while (end < t.size() && !text::is_ascii_space(t[end])) ++end;
        program = t.substr(0, end);
        rest = t.substr(end);
        if (t.starts_with('/') && !is_cor_vex(program)) {
            // An interpreter in front of the companion's path: the shortest
            // prefix that ends before a space and names the companion.
            for (size_t i = 0; i <= t.size(); ++i) {
                // Only a space or the end of the text closes a prefix. For "/usr/bin/node /opt/my
                // apps/cor-vex serve", the prefixes ending in "node" and "my" fail, and the one
                // ending in "cor-vex" matches, leaving " serve" as the rest.
                if (i < t.size() && t[i] != ' ') continue;
                if (is_cor_vex(t.substr(0, i))) {
                    program = t.substr(0, i);
                    rest = t.substr(i);
                    break;
                }
            }
        }
    }
    if (!is_cor_vex(program)) return false;
    auto rest_words = words(rest);
    // "serve" must come directly after the program, while the flag may stand anywhere behind it; a
    // plain "serve" without the flag is not taken for the daemon.
    if (rest_words.empty() || rest_words.front() != "serve") return false;
    for (auto w : rest_words) {
        if (w == "--_foreground-daemon") return true;
    }
    return false;
}

bool socket_of(const fs::path& socket, const fs::path& folder) { return same_path(socket, folder / "daemon.sock"); }

std::optional<fs::path> bind_dir(const fs::path& folder, const std::vector<fs::path>& pid_folders) {
    std::error_code ec;
    // symlink_status does not follow links, so a folder that is itself a symbolic link is refused
    // even when it leads to a listed directory.
    auto st = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(st)) return std::nullopt;
    for (const auto& p : pid_folders) {
        if (same_path(p, folder)) return folder;
    }
    return std::nullopt;
}

std::optional<Record> record_for(bool serve_ok, const Snap& now, const std::optional<Snap>& before,
                                 const fs::path& socket, const std::optional<fs::path>& bound) {
    if (!serve_ok || now.pid < 2 || !is_daemon_command(now.seen.command)) return std::nullopt;
    // The id alone is not enough, since the system reuses ids: 4321 with another start than before
    // is a new process, while the same id and start mean a daemon that ran before this app's
    // attempt and must not be recorded as its own.
    const bool fresh = !before || before->pid != now.pid || before->seen.start != now.seen.start;
    if (!fresh || !bound || !socket_of(socket, *bound)) return std::nullopt;
    return Record{.schema = std::string(kSchema),
                  .pid = now.pid,
                  .socket = socket.string(),
                  .data_dir = bound->string(),
                  .start = now.seen.start,
                  .command = now.seen.command};
}

void note_started(bool serve_ok, std::optional<Pid> announced, const std::vector<Snap>& before,
                  const fs::path& socket, const std::vector<fs::path>& pid_folders) {
    auto folder = dir();
    if (!folder) return;
    const fs::path path = *folder / kRecordName;
    for (const auto& entry : look(pid_folders)) {
        // An announced id narrows the search to that process; without one, every listed folder is
        // considered and the first that passes is recorded.
        if (announced && entry.pid != *announced) continue;
        std::optional<Snap> earlier;
        for (const auto& b : before) {
            // The earlier snapshot of the same folder is what record_for needs to tell a new
            // daemon from an old one; no match means none was seen there before.
            if (same_path(b.folder, entry.folder)) {
                earlier = b;
                break;
            }
        }
        auto bound = bind_dir(entry.folder, pid_folders);
        if (!socket_of(socket, entry.folder) || !bound) continue;
        auto rec = record_for(serve_ok, entry, earlier, socket, bound);
        if (!rec) continue;
        (void)state_file::write_json(path, rec->to_json(), {.mode = 0600});
        return;
    }
}

// Every condition must hold, and one that cannot be checked counts as failed, so a missing pid
// file or unreadable process facts mean the process is left alone.
bool verdict(const Record& record, const std::vector<fs::path>& pid_folders, std::optional<Pid> pid_file,
             const std::optional<Seen>& facts) {
    const fs::path data_dir(record.data_dir);
    auto bound = bind_dir(data_dir, pid_folders);
    if (!bound || !same_path(*bound, data_dir)) return false;
    if (!socket_of(fs::path(record.socket), data_dir)) return false;
    if (record.schema != kSchema || record.pid < 2) return false;
    if (!pid_file || *pid_file != record.pid) return false;
    // The start ties the id to one process, so a stranger that later received the same id does not
    // match. An empty start is refused because it would equal another empty one and prove nothing.
    if (!facts || record.start.empty() || record.start != facts->start) return false;
    return record.command == facts->command && is_daemon_command(facts->command);
}

bool wait_gone(Pid pid, std::string_view start, SteadyClock::time_point deadline, const fs::path& proc_root) {
    if (pid == 0) return true;
    for (;;) {
        // The start alone: the command line empties while the process still
        // holds its socket, and a stop that said "gone" then left a listener.
        auto now_start = started(pid, proc_root);
        // An unreadable start means that the process has ended, and a different one that its id
        // now belongs to another. The check comes before the deadline test, so it runs at least
        // once even when the deadline has passed.
        if (!now_start || *now_start != start) return true;
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

void remove_record(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

Stop stop_recorded_at(const fs::path& record_path) {
    std::error_code ec;
    (void)fs::symlink_status(record_path, ec);
    if (ec) return Stop::NothingRecorded;
    // Listed only when there is a record, since it may ask the login shell;
    // the stop's clock starts after it.
    const auto pid_folders = instance::pid_dirs();
    const auto t0 = SteadyClock::now();
    if (!record_path.has_parent_path() || !record_path.has_filename()) return Stop::RecordUnreadable;
    auto bytes = read_owned(record_path.parent_path(), record_path.filename().string(), kRecordLimit);
    // The file is kept here, whereas content that was read but does not form a record is removed
    // below.
    if (!bytes) return Stop::RecordUnreadable;

    std::optional<Record> record;
    if (auto doc = parse_json(*bytes)) record = Record::from_json(*doc);
    if (!record) {
        remove_record(record_path);
        return Stop::NothingRecorded;
    }

    const fs::path data_dir(record->data_dir);
    std::optional<Seen> facts;
    if (record->pid != 0) facts = seen(record->pid);
    // The record is dropped once it no longer describes the running daemon, so a later stop does
    // not judge the same stale entry again.
    if (!verdict(*record, pid_folders, read_pid(data_dir), facts)) {
        remove_record(record_path);
        return Stop::LeftAlone;
    }

    auto shutdown = instance::http_with(fs::path(record->socket), "POST", "/v1/shutdown", std::string(), 1000ms);
    const bool accepted = shutdown && shutdown->status >= 200 && shutdown->status <= 299;
    // Waiting makes sense only after an accepted request; otherwise gone stays false and the
    // signals follow at once.
    bool gone = accepted && wait_gone(record->pid, record->start, t0 + 1800ms);

    // A daemon that is still there is ended only after a fresh check, through
    // a handle opened before that check: first asked, then forced.
    bool terminated = false;
    // Both limits count from t0, not from the signal. If the accepted shutdown used its full 1800
    // ms, SIGTERM has about 800 ms left and SIGKILL about 400 ms more; if the request failed at
    // once, SIGTERM has nearly the whole 2600 ms.
    const std::pair<int, std::chrono::milliseconds> rounds[] = {{SIGTERM, 2600ms}, {SIGKILL, 3000ms}};
    for (const auto& [sig, until] : rounds) {
        if (gone || record->pid == 0) break;
        auto proc = Process::open(record->pid);
        if (!proc) break;
        // The pid file and the facts are read anew in each round, because the daemon may have
        // ended or been replaced during the wait before it.
        if (!verdict(*record, pid_folders, read_pid(data_dir), proc->seen())) break;
        if (!proc->signal(sig)) break;
        terminated = true;
        gone = wait_gone(record->pid, record->start, t0 + until);
    }

    // Removed whatever the outcome, so after StillRunning a further call finds nothing recorded
    // until another start is noted.
    remove_record(record_path);
    // LeftAlone here means that no request was accepted and no signal delivered; once either has
    // happened, gone alone decides the result.
    if (accepted || terminated) return gone ? Stop::Stopped : Stop::StillRunning;
    return Stop::LeftAlone;
}

std::optional<Stop> stop_on_exit() {
    auto folder = dir();
    if (!folder) return std::nullopt;
    return stop_recorded_at(*folder / kRecordName);
}

// The first argument, if given, replaces the platform's data folder. The exit code is 0 whatever
// the stop came to, so a caller cannot read the outcome from it.
int main(const std::vector<std::string>& args) {
    const fs::path folder = args.empty() ? platform::app_data_dir() : fs::path(args.front());
    (void)stop_recorded_at(folder / kRecordName);
    return 0;
}

}  // namespace corvex::own_daemon
