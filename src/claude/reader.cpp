// The reader of Claude Code's output: lines into messages, messages into
// session events, turn ends, answers to our control requests, and the end
// sequence once the output is gone.
#include <signal.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "agents/classify.hpp"
#include "base/json_fast.hpp"
#include "base/utf8.hpp"
#include "claude/lines.hpp"
#include "claude/stream.hpp"
#include "pty/pty.hpp"

namespace corvex::claude_stream {

namespace ev = agents::ev;

namespace {

// The type is checked first because get<bool> throws on another type. The number 1 and the string
// "true" are false.
bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// Days since 1970-01-01 to (year, month, day) on the proleptic Gregorian calendar.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March the leap day is the
    // last day of its year, which keeps the month arithmetic regular.
    z += 719468;
    // An era is 400 years, or 146097 days. The shift for negative values makes the division round
    // down: z = -1 gives era -1, where plain division would give 0.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Year of the era, 0 to 399, found by taking the leap days out before dividing by 365.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    // Day of the year counted from 1 March, starting at 0.
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0, so January is 10. For 1970-01-01: z = 719468, era = 4, doe =
    // 135080, yoe = 369, doy = 306, mp = 10, which gives day 1 and month 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so the example's 1969 becomes
    // 1970.
    if (m <= 2) ++y;
}

// The tool-result step: one block of a "user" message.
std::optional<agents::AgentEvent> tool_end_of(const Json& block, std::map<std::string, std::string>& tool_names) {
    // A result block is matched to its call by id; the name comes from the entry assistant_events
    // made. An unknown id gives no event, and since the entry is erased here, neither does a
    // second result for the same call.
    const std::string id = str_of(block, "tool_use_id");
    auto it = tool_names.find(id);
    if (it == tool_names.end()) return std::nullopt;
    const std::string name = std::move(it->second);
    tool_names.erase(it);
    // Checked after the erase, so the entries of these two tools do not pile up in the map.
    if (name == "TodoWrite" || name == "AskUserQuestion") return std::nullopt;
    const bool ok = !is_true(member(block, "is_error"));
    std::string text;
    const Json& content = member(block, "content");
    if (content.is_string()) {
        text = content.get<std::string>();
    } else if (content.is_array()) {
        // Tracks whether a text was added, which text.empty() could not tell: the items "" and "a"
        // join to a line feed followed by "a".
        bool any = false;
        for (const auto& item : content) {
            if (str_of(item, "type") != "text") continue;
            const Json& t = member(item, "text");
            if (!t.is_string()) continue;
            if (any) text += '\n';
            text += t.get<std::string>();
            any = true;
        }
    }
    // An empty output counts as none.
    std::optional<std::string> output;
    if (!text.empty()) output.emplace(cut_bytes(text, kToolOutputMax));
    return ev::ToolEnd{.id = id, .name = name, .ok = ok, .output = std::move(output), .app = {}, .result = {}};
}

// Turns one assistant message into events in block order and notes each tool call in tool_names,
// where tool_end_of later looks up its name. A message with an error gives a single error event
// instead, and its blocks serve just as the error's text.
std::vector<agents::AgentEvent> assistant_events(const Json& message, std::map<std::string, std::string>& tool_names,
                                                 const std::string& provider) {
    std::vector<agents::AgentEvent> events;
    const Json& content = member(member(message, "message"), "content");
    // A static empty array lets `blocks` stay a reference; content that is not an array is handled
    // as having no blocks.
    static const Json empty = Json::array();
    const Json& blocks = content.is_array() ? content : empty;

    if (auto error = opt_str(message, "error")) {
        std::string text;
        bool any = false;
        for (const auto& block : blocks) {
            const Json& t = member(block, "text");
            if (!t.is_string()) continue;
            if (any) text += '\n';
            text += t.get<std::string>();
            any = true;
        }
        if (text.empty()) text = *error;
        events.push_back(error_event(*error, text, provider));
        return events;
    }

    for (const auto& block : blocks) {
        const std::string type = str_of(block, "type");
        if (type == "thinking") {
            if (auto t = opt_str(block, "thinking")) events.push_back(ev::Message{*t, true});
        } else if (type == "text") {
            if (auto t = opt_str(block, "text")) events.push_back(ev::Message{*t, false});
        } else if (type == "tool_use") {
            const std::string name = str_of(block, "name");
            const std::string id = str_of(block, "id");
            const Json& input = member(block, "input");
            tool_names[id] = name;
            const Json& todos = member(input, "todos");
            if (name == "TodoWrite" && todos.is_array()) {
                ev::Plan plan;
                for (const auto& todo : todos)
                    plan.entries.push_back(
                        agents::PlanEntry{str_of(todo, "content"), str_of(todo, "status"), std::nullopt});
                // A question reaches the person through decide_ask, so it gets no tool step here.
                events.push_back(std::move(plan));
            } else if (name != "AskUserQuestion") {
                events.push_back(ev::ToolStart{.id = id.empty() ? std::nullopt : std::optional<std::string>(id),
                                               .name = name,
                                               .title = std::nullopt,
                                               .input = input});
            }
        }
    }
    return events;
}

std::vector<agents::AgentEvent> rate_limit_events(const Json& message, const std::string& provider) {
    const Json& info = member(message, "rate_limit_info");
    const Json& resets = member(info, "resetsAt");
    std::string when;
    if (resets.is_number_integer()) {
        // The JSON library stores non-negative integers as unsigned. One above INT64_MAX would not
        // survive the cast, so it is passed over and the sentence comes out without a time.
        if (resets.is_number_unsigned()) {
            const auto u = resets.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) when = reset_text(static_cast<std::int64_t>(u));
        } else {
            when = reset_text(resets.get<std::int64_t>());
        }
    }
    const std::string status = str_of(info, "status");
    // A warning is a mere notice. A rejection is a Limit event, which on_line remembers so that
    // on_result does not report it again. Other statuses give nothing.
    if (status == "allowed_warning")
        return {ev::Notice{"limit_warning", fmt::format("Claude's usage limit is close{}.", when)}};
    if (status == "rejected") return {ev::Limit{provider, fmt::format("Claude's usage limit is reached{}.", when)}};
    return {};
}

}  // namespace

// The text begins with a space so that it fits in front of a full stop. 1700000000 is day 19675
// with 80000 seconds left, giving " (resets 2023-11-14 22:13 UTC)".
std::string reset_text(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division truncates toward zero, so a time before 1970 leaves a negative rest. For -1 this
    // gives day -1 and 86399 seconds, which is 23:59 on 1969-12-31.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    return fmt::format(" (resets {:04}-{:02}-{:02} {:02}:{:02} UTC)", year, month, day, rest / 3600, rest % 3600 / 60);
}

// Touches no connection state but the tool_names passed in, so messages must come in stream order:
// a call has to be noted before its result. Types not listed here give no events.
std::vector<agents::AgentEvent> events_of(const Json& message, std::map<std::string, std::string>& tool_names,
                                          const std::string& provider) {
    const std::string type = str_of(message, "type");
    if (type == "system") {
        if (str_of(message, "subtype") != "init") return {};
        if (auto mode = opt_str(message, "permissionMode")) return {ev::Mode{*mode}};
        return {};
    }
    if (type == "assistant") return assistant_events(message, tool_names, provider);
    if (type == "user") {
        std::vector<agents::AgentEvent> events;
        const Json& content = member(member(message, "message"), "content");
        if (!content.is_array()) return events;
        for (const auto& block : content)
            if (auto e = tool_end_of(block, tool_names)) events.push_back(std::move(*e));
        return events;
    }
    if (type == "rate_limit_event") return rate_limit_events(message, provider);
    return {};
}

// Owns the output descriptor and handles the messages one after another on the calling thread. It
// returns after end_of_output has told the session's end.
void Conn::read_loop(const std::shared_ptr<Conn>& conn, UniqueFd out) {
    LineSplitter lines;
    auto handle = [&](std::string_view raw) {
        // Declared outside the branch because `text` may point into it until the line has been
        // parsed.
        std::string repaired;
        std::string_view text = raw;
        if (!utf8::valid(raw)) {
            repaired = utf8::lossy(raw);
            text = repaired;
        }
        text = utf8::trim(text);
        if (text.empty()) return;
        auto parsed = parse_json_fast(text);
        // Output that is not JSON does not stop the loop; its text goes to the tail.
        if (!parsed) {
            conn->tail(text);
            return;
        }
        on_line(conn, std::move(*parsed));
    };
    auto skipped = [&] { conn->tail(kSkippedLine); };
    std::string buf(8192, '\0');
    for (;;) {
        ssize_t n = ::read(out.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a read error counts as the end
        lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), handle, skipped);
    }
    // Handles a last line without a line feed. This must come before end_of_output, so that a
    // final result still ends its turn before the exit is told.
    lines.finish(handle, skipped);
    // Closed first, because end_of_output may wait a long time for the process.
    out.reset();
    conn->end_of_output();
}

// Results and control messages return early: they neither update the session id nor reach
// events_of.
void Conn::on_line(const std::shared_ptr<Conn>& conn, Json message) {
    const std::string type = str_of(message, "type");
    if (type == "result") {
        conn->on_result(message);
        return;
    }
    if (type == "control_request") {
        conn->on_control_request(std::move(message));
        return;
    }
    if (type == "control_response") {
        conn->on_control_response(message);
        return;
    }
    if (type == "control_cancel_request") {
        auto held = conn->asks.lock();
        // A later answer to this request finds no ask, and respond then returns an error.
        if (held) (*held)->erase(str_of(message, "request_id"));
        return;
    }

    if (auto id = opt_str(message, "session_id")) {
        auto held = conn->claude_session.lock();
        if (held && **held != id) **held = std::move(id);
    }
    const std::string provider = agents::subscription_provider(conn->agent);
    std::vector<agents::AgentEvent> events;
    {
        auto held = conn->tool_names.lock();
        // Stands in when the lock cannot be had: the events still come, but tool names noted in it
        // are lost after this message.
        std::map<std::string, std::string> scratch;
        events = events_of(message, held ? **held : scratch, provider);
    }
    for (auto& event : events) {
        if (auto* m = std::get_if<ev::Mode>(&event)) conn->set_mode_seen(m->id);
        // Both are read before the event is moved into emit.
        const bool told = std::holds_alternative<ev::Limit>(event) || std::holds_alternative<ev::Access>(event);
        const bool error = std::holds_alternative<ev::Error>(event);
        conn->emit(std::move(event));
        // These flags last until the turn's result, where on_result uses them to end the turn
        // without repeating the cause.
        if (told) conn->limit_told.store(true);
        if (error) conn->error_told.store(true);
    }
}

// Ends the turn in a fixed order: its closing events, then the open asks, then the next queued
// message or the change to idle.
void Conn::on_result(const Json& message) {
    // Both flags are read and reset on every result, so a report from one turn cannot silence an
    // error in the next.
    const bool told = limit_told.exchange(false);
    const bool error_said = error_told.exchange(false);
    const bool error = is_true(member(message, "is_error")) || str_of(message, "subtype").starts_with("error");
    // Claude Code ends a turn the person interrupted in a tool as an error
    // "during execution" whose text is its own diagnostic: it is the cancel
    // the person asked for, not a failure to show.
    const bool cancelled = error && stopped.load() && str_of(message, "subtype") == "error_during_execution";
    std::vector<agents::AgentEvent> events;
    if (!error) {
        events.push_back(ev::TurnEnd{std::nullopt, opt_str(message, "stop_reason").value_or("end_turn")});
    } else if (cancelled) {
        events.push_back(ev::TurnEnd{std::nullopt, "cancelled"});
    } else if (told) {
        // The limit was reported during the turn already.
        events.push_back(ev::TurnEnd{std::nullopt, "limit"});
    } else if (error_said) {
        // So was the error (a refusal of the model service): said once.
        events.push_back(ev::TurnEnd{std::nullopt, "error"});
    } else {
        // The error text comes from the first source that has any: the result, the joined errors,
        // then the subtype.
        std::string text = str_of(message, "result");
        if (text.empty()) {
            const Json& errors = member(message, "errors");
            if (errors.is_array()) {
                bool any = false;
                for (const auto& e : errors) {
                    if (!e.is_string()) continue;
                    if (any) text += '\n';
                    text += e.get<std::string>();
                    any = true;
                }
            }
        }
        if (text.empty()) text = str_of(message, "subtype");
        // The text alone may show that this is a limit or an access problem; the reason of the
        // TurnEnd has to agree with the event sent before it.
        auto classified = error_event("", text, agents::subscription_provider(agent));
        std::string reason = std::holds_alternative<ev::Limit>(classified)    ? "limit"
                             : std::holds_alternative<ev::Access>(classified) ? "access"
                                                                              : "error";
        events.push_back(std::move(classified));
        events.push_back(ev::TurnEnd{std::nullopt, std::move(reason)});
    }
    for (auto& event : events) emit(std::move(event));

    {
        auto held = asks.lock();
        // The turn is over, so an answer to a prompt still open would come too late.
        if (held) (*held)->clear();
    }

    // After a stop the next queued message is not started, even if the queue holds one.
    const bool was_stopped = stopped.exchange(false);
    std::optional<Queued> next;
    {
        auto held = queue.lock();
        if (held && !was_stopped && !(*held)->empty()) {
            next = std::move((*held)->front());
            (*held)->pop_front();
        } else {
            // Cleared while the queue lock is held, so that the look at the queue and the change
            // to idle are one step for whoever takes that lock. When a message was taken, busy is
            // left as it is.
            busy.store(false);
        }
    }
    if (next) {
        send_later(shared_from_this(), [q = std::move(*next)](Conn& c) {
            if (auto sent = c.start_turn(q.text, q.content); !sent) c.emit(ev::Notice{"error", sent.error().message});
        });
    }
}

void Conn::on_control_response(const Json& message) {
    const Json& response = member(message, "response");
    const std::string id = str_of(response, "request_id");
    std::promise<Answer> slot;
    {
        auto held = pending.lock();
        if (!held) return;
        auto it = (*held)->find(id);
        if (it == (*held)->end()) return;  // late, or never ours
        // The promise is moved out and its entry erased under the lock, then fulfilled after the
        // release. A second response with the same id finds nothing, which matters because setting
        // a promise twice throws.
        slot = std::move(it->second);
        (*held)->erase(it);
    }
    if (str_of(response, "subtype") == "error") slot.set_value(std::unexpected(str_of(response, "error")));
    else slot.set_value(member(response, "response"));
}

// Polls until the child has ended. No status comes back if the lock or try_wait fails, or if the
// child still lives five seconds after the kill.
std::optional<process::ExitStatus> Conn::wait_exit() {
    using clock = std::chrono::steady_clock;
    // The child lock is taken only for one look at a time: `running` and
    // `stop_pid` must never wait behind a process that keeps living.
    const auto grace_end = clock::now() + timing.exit_grace;
    // Empty until the kill has been sent, so it also makes sure that the kill happens once.
    std::optional<clock::time_point> give_up;
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        {
            auto held = child.lock();
            if (!held) return std::nullopt;
            auto st = (*held)->try_wait();
            if (!st) return std::nullopt;
            if (*st) return **st;
            const auto now = clock::now();
            if (!give_up && now >= grace_end) {
                // It closed its output but lives on: end its group.
                pty::kill_group("KILL", static_cast<std::uint32_t>((*held)->pid()));
                (*held)->signal_group(SIGKILL);
                give_up = now + std::chrono::seconds(5);
            } else if (give_up && now >= *give_up) {
                return std::nullopt;
            }
        }
        std::this_thread::sleep_for(pause);
        // The pauses run 2, 4, 8, 16, 32 and then 50 milliseconds: a quick exit is seen soon, a
        // slow one costs little.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// The closing sequence. `ended` is set first, so that respond does not put an ask back for a
// process that can no longer hear the answer.
void Conn::end_of_output() {
    ended.store(true);
    drop_queue();
    std::map<std::string, std::promise<Answer>> waiting;
    {
        auto held = pending.lock();
        // Swapped out under the lock and fulfilled outside it. Without this, callers waiting for a
        // control response would get no word that the output has ended.
        if (held) waiting.swap(**held);
    }
    for (auto& [id, slot] : waiting) slot.set_value(std::unexpected(std::string(kEnded)));

    const auto status = wait_exit();
    // Every error line the process wrote before it ended belongs to this
    // end: the reader takes what is in the pipe and finishes, however slowly
    // a loaded machine runs it. The bound only guards against a reader that
    // cannot finish at all.
    process_gone();
    (void)err_done.wait_for(std::chrono::seconds(60));
    const std::string text = tail_text();
    // Tells whether a turn was open, which decides below if a TurnEnd is due.
    const bool was_busy = busy.exchange(false);
    // After the person's Stop the end is theirs: the signal it took and the
    // last lines the agent wrote on its way out are no cause to show.
    const bool asked = stop_asked.load();
    if (asked) {
        if (was_busy) emit(ev::TurnEnd{std::nullopt, "cancelled"});
    } else if ((was_busy || (status && status->shell_code() != 0)) && !text.empty()) {
        emit(error_event("", text, agents::subscription_provider(agent)));
        if (was_busy) emit(ev::TurnEnd{std::nullopt, "error"});
    }

    {
        auto held = conns::C().lock();
        if (held) {
            auto it = (*held)->find(session);
            // The entry is removed only if it is still this connection; the session may have been
            // given a new one by now.
            if (it != (*held)->end() && it->second.get() == this) (*held)->erase(it);
        }
    }
    std::optional<std::string> reason;
    if (asked) reason = std::string(agents::kYouStopped);
    else if (status) reason = fmt::format("exit {}", status->shell_code());
    // Sent last, after the map entry is gone, so that whoever reopens the session on this event
    // does not meet the ended connection.
    emit(ev::Exit{std::move(reason)});
}

}  // namespace corvex::claude_stream
