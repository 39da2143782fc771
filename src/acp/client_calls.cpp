/*
 * Answers an agent's file reads and writes by running the companion program once per call and
 * turning its JSON output into a protocol result or an error. The read and write handlers check
 * the request and build the options; run_client adds the fixed arguments and runs the program
 * under a time and a size limit; read_client_answer then picks the answer out of the output. Reads
 * go through client_call, which joins those last two steps. Writes take the steps one by one,
 * because a run cut short may already have changed the file and must be reported as not confirmed
 * instead of failed.
 */
#include "acp/client_calls.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "acp/conn.hpp"
#include "acp/queen_rules.hpp"
#include "agents/start_records.hpp"
#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/off_main.hpp"

namespace corvex::acp {

namespace fs = std::filesystem;

namespace {

// Returns the bare unexpected value, which converts to an Outcome, so a handler can leave with a
// single return statement.
std::unexpected<RpcError> rpc_fail(std::int64_t code, std::string message) {
    return std::unexpected(RpcError{code, std::move(message)});
}

// How an ended program is named in a sentence.
std::string status_words(const process::ExitStatus& status) {
    // The signal is tested first because the exit code says nothing useful about a program that a
    // signal ended. Signal 9 gives "signal: 9"; an ordinary end with code 3 gives "exit status:
    // 3".
    if (status.signal) return fmt::format("signal: {}", status.signal);
    return fmt::format("exit status: {}", status.code);
}

// A non-negative JSON integer, as the protocol's optional numbers come.
std::optional<std::uint64_t> whole(const Json& params, const char* key) {
    // The key becomes a JSON pointer, so it must be a plain member name without "/" or "~", as
    // "line" and "limit" are.
    const Json* v = find_pointer(params, std::string("/") + key);
    if (!v) return std::nullopt;
    // The unsigned case comes first so that values above the signed 64-bit maximum keep their
    // value; the next test catches non-negative numbers stored as signed. A value of -1, 2.5 or
    // "3" gives none, exactly like a missing member, so the callers leave the option out and do
    // not refuse the request.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// Equal strings match without touching the disk, even when the file does not exist. Otherwise both
// names are resolved through links and dot parts, so /a/link/f and /a/real/f match when link
// points to real. A name that cannot be resolved counts as a different file, since an error must
// not pass for a match.
bool same_file(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ea, eb;
    const fs::path ca = fs::canonical(a, ea);
    const fs::path cb = fs::canonical(b, eb);
    return !ea && !eb && ca == cb;
}

}  // namespace

// Builds the arguments common to every companion call; run_client appends the call's own options
// after them.
std::vector<std::string> client_args(Conn& conn, std::string_view subcommand) {
    std::string session;
    // The id is copied while the lock is held, and the lock is released at the end of this
    // statement, before the companion runs. Without a lock or an id the session stays empty, and
    // --session is still passed with that empty value, so the argument positions do not shift.
    if (auto held = conn.agent_session_id.lock(); held && **held) session = ***held;
    return {"client", std::string(subcommand), "--json", "--session", std::move(session), "--agent", conn.agent,
            "--project-root", conn.root.string()};
}

// Maps the companion's error words to JSON-RPC codes: -32602 is invalid params, -32603 internal
// error, and -32000 lies in the range left to servers. A word not listed here, including the
// "internal" that read_client_answer puts in for a missing code, becomes -32603.
std::int64_t code_of_kind(std::string_view kind) {
    if (kind == "withheld" || kind == "forbidden" || kind == "no_project") return -32000;
    if (kind == "not_found") return -32002;
    if (kind == "invalid_argument" || kind == "too_large") return -32602;
    return -32603;
}

// Takes the last line of the output that parses as JSON, so log lines before or after the answer
// do no harm. The exit status is looked at only once an answer is found; output without one fails
// the same way whatever the status was.
Outcome read_client_answer(std::string_view output, const process::ExitStatus& status) {
    // The views below point into this string, so it must stay alive and unchanged for the whole
    // search. Invalid UTF-8 is replaced here, before the parser sees it.
    const std::string text = utf8::lossy(output);
    std::optional<Json> answer;
    std::string_view rest(text);
    while (!answer && !rest.empty()) {
        // Each pass cuts one line off the end. For "starting\n{...}\n" the first pass sees the
        // empty text after the final newline and skips it, and the second finds the object;
        // "starting" is never parsed.
        const auto cut = rest.rfind('\n');
        std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
        // The rest is shortened before the empty-line test, because the continue below would
        // otherwise see the same line forever. Without a newline left it becomes empty, which ends
        // the loop after this line.
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
        line = utf8::trim(line);
        if (line.empty()) continue;
        if (auto parsed = parse_json(line)) answer = std::move(*parsed);
    }
    if (!answer) return rpc_fail(-32603, "Corvex gave no answer");
    // An error answer is handled before the exit status, so the agent gets the companion's own
    // reason even when the program also ended with a failure code. A missing message is replaced
    // by the code word.
    if (const std::string* kind = find_text(*answer, "/kind"); kind && *kind == "error") {
        const std::string* code = find_text(*answer, "/error/code");
        const std::string code_text = code ? *code : "internal";
        const std::string* message = find_text(*answer, "/error/message");
        return rpc_fail(code_of_kind(code_text), "Corvex: " + (message ? *message : code_text));
    }
    // A good-looking answer does not count when the program then failed: something may have gone
    // wrong after the line was printed. With exit code 3 the agent reads "Corvex ended with exit
    // status: 3 after its answer, so the call is not confirmed".
    if (!status.success()) {
        return rpc_fail(-32603, "Corvex ended with " + status_words(status) + " after its answer, so the call is not "
                                "confirmed");
    }
    // The explicit move is needed because the value sits inside the optional and would be copied
    // otherwise.
    return std::move(*answer);
}

namespace {

// A run of the companion that ended on its own, or the reason it did not:
// `bounded` marks a call ended at its time or size limit.
struct RunFailure {
    RpcError error;
    bool bounded = false;
};

// Returns whatever the program printed once it ended within its limits, without judging its exit
// status; read_client_answer does that. Callers that change something must look at the failure's
// bounded flag.
std::expected<off_main::Output, RunFailure> run_client(Conn& conn, std::string_view subcommand,
                                                       const std::vector<std::string>& extra,
                                                       std::optional<std::string> input) {
    // Nothing has run at this point, so the failure is not marked as bounded.
    if (!conn.client_bin) return std::unexpected(RunFailure{{-32000, std::string(kNoClientCalls)}});
    std::vector<std::string> args = client_args(conn, subcommand);
    args.insert(args.end(), extra.begin(), extra.end());
    process::Command command(conn.client_bin->string(), std::move(args));
    // The program starts in the connection's working folder, while --project-root names conn.root;
    // the two are separate fields and need not be equal.
    command.cwd = conn.cwd;
    // Kept in one variable because the same value must go into the run and into the text
    // comparison that recognises a timeout.
    const auto limit = conn.limits.client_call;
    auto ran = off_main::output_within(std::move(command), limit,
                                       off_main::Options{.out_limit = kMaxClientOutput, .input = std::move(input)});
    if (!ran) {
        // A timeout is known only by its message, so this depends on timed_out_text giving the
        // same wording for the same limit. If the wordings drift apart, a timed-out write is
        // reported as "did not start" and loses its warning that the file may have been written.
        if (ran.error().message == off_main::timed_out_text(limit)) {
            // Only the duration is kept from the timeout text: "timed out after 30 s" would give
            // "Corvex did not answer within 30 s, so it was stopped". The prefix cut off here must
            // match the start of that text.
            return std::unexpected(RunFailure{
                {-32603, "Corvex did not answer within " +
                             off_main::timed_out_text(limit).substr(std::string_view("timed out after ").size()) +
                             ", so it was stopped"},
                true});
        }
        return std::unexpected(RunFailure{{-32603, "Corvex did not start: " + ran.error().message}});
    }
    // Too much output is also bounded, since the program may have done its work before it was
    // stopped. The shift turns bytes into MiB: 8388608 >> 20 is 8.
    if (ran->out_too_large) {
        return std::unexpected(RunFailure{
            {-32603, fmt::format("Corvex answered with more than {} MiB, so it was stopped", kMaxClientOutput >> 20)},
            true});
    }
    return std::move(*ran);
}

}  // namespace

// For calls where a cut-short run is simply a failure. The bounded flag is dropped here, which is
// why write_text_file calls run_client itself.
Outcome client_call(Conn& conn, std::string_view subcommand, const std::vector<std::string>& extra,
                    std::optional<std::string> input) {
    auto ran = run_client(conn, subcommand, extra, std::move(input));
    if (!ran) return std::unexpected(std::move(ran.error().error));
    return read_client_answer(ran->out, ran->status);
}

// Returns none when the answer proves the write, else a full sentence saying what is wrong. The
// proof needs three things: the write kind, the same file and the same byte count. The sentences
// end with a full stop because not_confirmed adds another one after them.
std::optional<std::string> write_proof(const Json& answer, const std::string& path, std::uint64_t bytes) {
    const std::string* kind = find_text(answer, "/kind");
    if (!kind || *kind != "client.fs_write") return "Corvex gave no write answer.";
    const std::string* named = find_text(answer, "/path");
    // The names are compared as files and not as text, because the companion may answer with a
    // resolved path. A missing path is compared as an empty string.
    if (!same_file(named ? *named : std::string(), path)) return "Corvex's answer names another file.";
    // Kept optional so that a missing, negative or fractional count stays different from 0: an
    // empty file is proven by a reported 0 and not by silence.
    std::optional<std::uint64_t> reported;
    if (const Json* b = find_pointer(answer, "/bytes")) {
        if (b->is_number_unsigned()) {
            reported = b->get<std::uint64_t>();
        } else if (b->is_number_integer() && b->get<std::int64_t>() >= 0) {
            reported = static_cast<std::uint64_t>(b->get<std::int64_t>());
        }
    }
    if (reported && *reported == bytes) return std::nullopt;
    // With 12 bytes sent and 10 reported this reads "Corvex reports 10 bytes written; 12 were
    // sent."; without a usable count it says "no bytes".
    return fmt::format("Corvex reports {} bytes written; {} were sent.",
                       reported ? std::to_string(*reported) : std::string("no"), bytes);
}

// The sentence must bring its own full stop, as another one follows it. The wording tells the
// agent to expect either state of the file, so it can look before it writes again.
RpcError not_confirmed(std::string_view sentence) {
    return RpcError{-32603, "Not confirmed: " + std::string(sentence) + " The file may or may not be written."};
}

// The companion does the reading; this code checks only that a path is present and that the answer
// has the right shape.
Outcome read_text_file(Conn& conn, const Json& params) {
    const std::string* path = find_text(params, "/path");
    if (!path) return rpc_fail(-32602, "path missing");
    std::vector<std::string> extra{"--path", *path};
    // The position options are added only when the request holds a usable number, so otherwise the
    // companion's own defaults apply.
    if (auto line = whole(params, "line")) {
        extra.push_back("--line");
        extra.push_back(std::to_string(*line));
    }
    if (auto limit = whole(params, "limit")) {
        extra.push_back("--limit");
        extra.push_back(std::to_string(*limit));
    }
    auto answer = client_call(conn, "fs-read", extra);
    if (!answer) return answer;
    const std::string* kind = find_text(*answer, "/kind");
    const std::string* content = find_text(*answer, "/content");
    // The test is for the presence of the content and not its length, so an empty file is a valid
    // answer with an empty string.
    if (!kind || *kind != "client.fs_read" || !content) return rpc_fail(-32603, "Corvex gave no read answer");
    // A new object is built so that only the content reaches the agent, without the companion's
    // other members.
    Json result = Json::object();
    result["content"] = *content;
    return result;
}

// All refusals come before the companion is started, so an error from them means that this call
// wrote nothing. After the start, each way out must keep a plain failure apart from an unclear
// one.
Outcome write_text_file(Conn& conn, const Json& params) {
    const std::string* path = find_text(params, "/path");
    if (!path) return rpc_fail(-32602, "path missing");
    const std::string* content = find_text(params, "/content");
    if (!content) return rpc_fail(-32602, "content missing");
    if (auto refused = queen_agent::refuse_write(conn.rules, conn.cwd, *path)) return rpc_fail(-32000, *refused);
    // The guard is held in a local so that the test and the role named in the refusal come from
    // the same state.
    const agents::Guard guard = conn.g();
    if (guard.edits) {
        const std::string why = "The " + guard.role + " role does not write files.";
        // The refusal is also passed to role_notice with the path, while the agent's error holds
        // only the reason.
        conn.role_notice("Refused a write to " + *path + ": " + why);
        return rpc_fail(-32603, why);
    }
    // The size is counted in bytes, not characters, the same measure that write_proof later
    // compares with the reported count.
    if (content->size() > kMaxWriteBytes) return rpc_fail(-32602, "The content is larger than 16 MB");
    // The content goes in through standard input, since command lines have a length limit far
    // below what a file may hold. Only the path is passed as an argument.
    auto ran = run_client(conn, "fs-write", {"--path", *path}, *content);
    if (!ran) {
        // Stopped at a limit, the companion may or may not have written.
        if (ran.error().bounded) return std::unexpected(not_confirmed(ran.error().error.message + "."));
        return std::unexpected(std::move(ran.error().error));
    }
    auto answer = read_client_answer(ran->out, ran->status);
    // An error answer, an unreadable one or a failed exit is passed on as it stands; only an
    // accepted answer goes on to the proof.
    if (!answer) return answer;
    // A successful answer is not enough on its own: a wrong file or byte count turns it into a not
    // confirmed error, because the file may have been changed all the same.
    if (auto why = write_proof(*answer, *path, content->size())) return std::unexpected(not_confirmed(*why));
    // The protocol's answer is an empty object; strict agents refuse null.
    return Json::object();
}

}  // namespace corvex::acp
