// The wire to one running language server: Content-Length framing, JSON-RPC
// requests matched to their replies, the few requests a server sends its
// client, diagnostics turned into "lsp-diagnostics", and the server's end.
//
// A server runs as a child process here (`LocalPipe`, over its standard
// input and output) or on a host (`HostPipe`, through the host file service's
// "lsp_send"/"lsp_recv"/"lsp_stop"). Above the pipe both are one `Srv`,
// shared by the registry, its one reader thread and every caller.
//
// Bounds beyond the plain protocol, because a server is outside input: a
// header line over 8 KiB, a header block over 64 KiB or a length over 64 MiB
// ends the stream (the body buffer is made only after the check); a frame
// that a local server does not take within 10 s ends that server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "command/event.hpp"
#include "base/poison_lock.hpp"
#include "base/unique_fd.hpp"
#include "platform/process.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::lsp {

inline constexpr std::size_t kHeaderLineMax = 8 * 1024;
inline constexpr std::size_t kHeaderBlockMax = 64 * 1024;
inline constexpr std::uint64_t kFrameMax = std::uint64_t{64} << 20;
inline constexpr std::size_t kDiagnosticsMax = 2000;
inline constexpr std::size_t kMessageChars = 4000;

inline constexpr std::string_view kEnded = "The language server ended.";
inline constexpr std::string_view kNoAnswer = "The language server did not answer.";

// Where diagnostics events go: (event name, payload).
using Sink = std::function<void(command::Event, const Json&)>;
Sink app_sink(command::Host* host);

// A server's identity: host alias ("" here), the working folder exactly as
// the editor gave it, the kind's name.
struct Key {
    std::string host;
    std::string cwd;
    std::string server;
    auto operator<=>(const Key&) const = default;
};

// ---------------------------------------------------------------------------
// Framing

// Why a stream ended.
enum class End { Closed, NotText, LineTooLong, BlockTooLong, TooLarge, Short };
std::string_view describe(End end);

// A buffered byte stream: `pull` fills up to n bytes, answering how many
// (0 at the end, below 0 for a read error).
class FrameReader {
public:
    using Pull = std::function<long(char*, std::size_t)>;
    explicit FrameReader(Pull pull, std::size_t buffer = 8192);
    // The next frame's body, or why the stream counts as ended.
    std::expected<std::string, End> next();

private:
    // One line up to and including "\n", at most `max` bytes before it.
    std::expected<std::string, End> line(std::size_t max);
    bool fill();
    Pull m_pull;
    std::string m_buf;
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
    bool m_eof = false;
};

// The frame as written: "Content-Length: N\r\n\r\n" and the body.
std::string frame(std::string_view body);

// Appends `text` (UTF-8) as a JSON string literal: whole documents go out on
// every change, so runs of plain bytes are copied at once.
void append_json_string(std::string& out, std::string_view text);

// ---------------------------------------------------------------------------
// URIs and project paths

// The path of a "file" URI, percent-decoded; none otherwise.
std::optional<std::string> path_of(std::string_view uri);
// The part of `path` strictly below `root`, each part a real name; none otherwise.
std::optional<std::string> inside(std::string_view root, std::string_view path);

// ---------------------------------------------------------------------------
// Pipes

class Pipe {
public:
    virtual ~Pipe() = default;
    virtual std::expected<void, std::string> send(std::string_view body) = 0;
    virtual void stop() = 0;
    virtual void reap() {}
    // Why the server ended, as the pipe saw it (exit status, input not read);
    // empty when it has nothing to say.
    virtual std::string why() const { return {}; }
};

class LocalPipe final : public Pipe {
public:
    // Takes the child's standard input; the child must have been started with
    // its standard output already taken by the caller for the reader.
    explicit LocalPipe(process::Child child);
    ~LocalPipe() override;
    std::expected<void, std::string> send(std::string_view body) override;
    void stop() override;
    void reap() override;
    std::string why() const override;
    pid_t pid() const { return m_pid; }

private:
    void finish();
    void kill_now();
    std::mutex m_write;
    UniqueFd m_stdin;          // behind m_write
    bool m_broken = false;     // behind m_write: a frame was not taken in time
    std::mutex m_child_lock;
    std::optional<process::Child> m_child;  // behind m_child_lock
    mutable std::mutex m_why_lock;
    std::string m_why;
    pid_t m_pid;
};

class HostPipe final : public Pipe {
public:
    HostPipe(std::string alias, std::string id) : host(std::move(alias)), sid(std::move(id)) {}
    std::expected<void, std::string> send(std::string_view body) override;
    void stop() override;
    const std::string host;
    const std::string sid;
};

// ---------------------------------------------------------------------------
// The server

// One reply waited for: at most one message, one waiter.
struct ReplySlot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Json> reply;
    bool closed = false;
    void put(Json value);
    void close();
};

class Srv {
public:
    // What to run once the server has ended (its owner forgets it there);
    // none for a server no one holds in a table.
    using OnEnd = std::function<void(const Srv&)>;

    Srv(Key key, std::string root, std::unique_ptr<Pipe> pipe, Sink sink, OnEnd on_end = {});

    const Key key;
    const std::string root;
    const std::unique_ptr<Pipe> pipe;
    const Sink sink;
    const OnEnd on_end;
    std::atomic<std::int64_t> next_id{1};
    Poisonable<std::map<std::int64_t, std::shared_ptr<ReplySlot>>> pending;
    // The document table (URI to version), owned by document sync.
    std::mutex docs_lock;
    std::map<std::string, std::int64_t> docs;
    std::atomic<bool> alive{true};

    std::expected<Json, std::string> request(const std::string& method, Json params, int seconds);
    static std::expected<void, std::string> notify(Pipe& pipe, const std::string& method, Json params);
    void shutdown();
    void on_message(const Json& message);
    // Once, by the reader, after the last message; `why` says what ended the stream.
    void ended(std::string_view why);
};

// Starts the reader threads (unnamed, not waited for; each holds `srv`).
// `leader`: a pidfd of the server process, or invalid.
void start_local_reader(std::shared_ptr<Srv> srv, UniqueFd out, UniqueFd leader);
void start_host_reader(std::shared_ptr<Srv> srv, std::string host, std::string sid);

namespace testing {
// How long a local frame may take to be written (10 s; tests shorten it).
void set_write_limit(std::chrono::milliseconds limit);
// How long the host reader sleeps after a failed poll (1 s).
void set_poll_pause(std::chrono::milliseconds pause);
// Replaces `hostfs::call` for the host pipe and reader: (alias, head, body)
// to the head and body of a good reply, or the error text. Empty: the real one.
using HostCall = std::function<std::expected<std::pair<Json, std::string>, std::string>(
    const std::string&, const Json&, std::string_view)>;
void set_host_call(HostCall call);
}  // namespace testing

}  // namespace corvex::lsp
