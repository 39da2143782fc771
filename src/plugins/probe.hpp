// Server tests: the pieces every transport shares. The outcome record, the
// results file `tests.json`, filling in `${NAME}` references, ending a
// started server, and a started program's output read on the test's own
// thread (one poll loop, no reader threads, so nothing outlives a test).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/process.hpp"
#include "plugins/entry.hpp"

namespace corvex::plugins {

using Clock = std::chrono::steady_clock;
using EnvMap = std::map<std::string, std::string>;

// `text` with `${NAME}`, `${NAME:-DEFAULT}` and `$NAME` filled in from the
// map (names compared exactly). Never fails; a value is never expanded again.
std::string expand(std::string_view text, const EnvMap& map);

// The address and headers of an http or sse server with references filled in.
struct HttpTarget {
    std::string url;
    Pairs headers;
};
[[nodiscard]] Result<HttpTarget> expanded(const Entry& entry, const EnvMap& map);

// The values a test fills in that could be a key: the expanded env and
// header values of 8 bytes or more. Failure sentences show the mask instead.
std::vector<std::string> secrets_of(const Entry& entry, const EnvMap& map);

// What one finished test gives: the tool names or a failure sentence.
using ToolList = std::expected<std::vector<std::string>, std::string>;

// {ok, tools, names, server, error, ms, at}. A failure sentence has every
// secret replaced by the mask and is then redacted.
Json outcome(Clock::time_point started, const std::optional<Json>& server_info, const ToolList& result,
             const std::vector<std::string>& secrets = {});

// Ends a started server: TERM to its process group, a short grace, KILL to
// the group (grandchildren that hold its pipes included), and reaps it.
void stop(process::Child& child);

// Cuts a byte stream into lines of at most `cap` bytes: the bytes beyond
// the cap are dropped up to the line feed; the line feed is removed, a
// carriage return before it stays.
class CappedLines {
public:
    explicit CappedLines(std::size_t cap) : m_cap(cap) {}
    void feed(std::string_view bytes, std::deque<std::string>& out);
    // The last line of an input that did not end in a line feed, if any.
    std::optional<std::string> finish();

private:
    std::size_t m_cap;
    std::string m_line;
    bool m_any = false;
};

// All lines of `input` as the capped reader gives them.
std::vector<std::string> read_capped(std::string_view input, std::size_t cap);

// A started program whose standard output is read as lines (1 MiB each, at
// most 256 waiting) and whose error output is kept either as the last three
// non-blank lines (300 characters each, of lines cut at 4096 bytes) or as
// its first 4096 bytes.
class Peer {
public:
    enum class ErrKeep { Tail, Head };
    Peer(process::Child child, ErrKeep keep);
    Peer(Peer&&) = default;
    ~Peer();

    // Writes the text and a line feed; "The server closed its input." when
    // the program is gone (no SIGPIPE ends the app).
    [[nodiscard]] Status write_line(std::string_view text);
    // Writes everything and closes the input.
    [[nodiscard]] Status write_all_and_close(std::string_view text);
    void close_input();
    // The next line: a line, the end of output (none, `ended` set), or none
    // at the deadline.
    std::optional<std::string> next_line(Clock::time_point deadline, bool& ended);
    // Stops the program, then reads what is left of its error output.
    void stop_now();
    // " · "-joined tail, or the head of the error output.
    std::string errors() const;
    process::Child& child() { return m_child; }

private:
    void pump(int timeout_ms);
    void on_err(std::string_view bytes);

    process::Child m_child;
    ErrKeep m_keep;
    CappedLines m_out{1u << 20};
    CappedLines m_err{4096};
    std::deque<std::string> m_lines;
    std::deque<std::string> m_err_lines;
    std::vector<std::string> m_tail;
    std::string m_head;
    bool m_out_done = false;
    bool m_err_done = false;
};

// The JSON-RPC pieces every transport shares.
Json init_msg();
inline constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
// The error text of an answer: its error's message when a string, else the
// whole error value as compact JSON; none without an error member.
std::optional<std::string> rpc_error(const Json& answer);
// Whether a line's JSON is the answer to `id`.
std::optional<Json> answer_to(std::string_view line, std::uint64_t id);
using Ask = std::function<std::expected<Json, std::string>(const Json& request, std::uint64_t id)>;
// Pages through tools/list (ids 2, 3, ...; at most 20 pages).
ToolList list_tools(const Ask& ask);

// The standard-input test: 30 s for the whole exchange.
Json test_stdio(const Entry& entry, const std::filesystem::path& folder, const EnvMap& map);

struct Paths;

// The test of one listed server: finds it, refuses what is not tested, asks
// for approval where needed (answering the confirmation instead), builds
// the environment and working folder, runs the transport and records the
// outcome in tests.json (at most 400 records).
[[nodiscard]] Result<Json> test(const Paths& paths, const std::optional<std::filesystem::path>& project,
                                std::string_view agent, std::string_view scope, std::string_view name,
                                const std::optional<std::string>& approve);

namespace testing {
// Stands in for the standard-input test's 30 s (whole seconds, as the
// failure sentence names them); none restores it.
void set_stdio_limit(std::optional<std::chrono::seconds> limit);
}  // namespace testing

}  // namespace corvex::plugins
