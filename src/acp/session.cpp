/*
 * Drives a session with an agent from its opening exchange to its end. handshake() agrees on the
 * protocol, continues or opens a session and stores its id on the Conn; after that prompt() runs
 * one turn at a time on a thread of its own, while respond(), cancel() and set_mode() act on the
 * same Conn, found by the workspace session's name. Results of a turn reach the caller as events,
 * not as return values. stop() takes the Conn out of the registry first and then ends its asks,
 * terminals, processes and threads in that order.
 */
#include "acp/session.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "agents/classify.hpp"
#include "base/text.hpp"
#include "callers/registry.hpp"
#include "platform/agent_jobs.hpp"
#include "platform/supervise.hpp"
#include "workspace/chat_files.hpp"

namespace corvex::acp {

namespace {

// A stop ends the run's processes within the time the exit allows them.
constexpr auto kJobsEnd = std::chrono::seconds(3);
// Kept for the marked processes once the supervisor has had its time.
constexpr auto kMarkRoom = std::chrono::milliseconds(300);
// How much longer than the agent's end a stop waits for the session's threads.
constexpr auto kThreadsRoom = std::chrono::seconds(2);

// Announces the file and terminal calls that Conn::on_request() answers; a capability set here
// without a handler there would invite requests that fail. The version must agree with the one
// handshake() accepts.
Json initialize_params() {
    Json fs = Json::object();
    fs["readTextFile"] = true;
    fs["writeTextFile"] = true;
    Json caps = Json::object();
    caps["fs"] = std::move(fs);
    caps["terminal"] = true;
    Json info = Json::object();
    info["name"] = "corvex-cloud";
    info["title"] = "Corvex";
    info["version"] = CORVEX_VERSION;
    Json params = Json::object();
    params["protocolVersion"] = 1;
    params["clientCapabilities"] = std::move(caps);
    params["clientInfo"] = std::move(info);
    return params;
}

// The environment goes out as a list of name and value objects, not as one object keyed by name.
// No servers gives an empty array, so the field is still sent.
Json mcp_servers_json(const std::vector<agents::McpServer>& servers) {
    Json list = Json::array();
    for (const auto& s : servers) {
        Json env = Json::array();
        for (const auto& [name, value] : s.env) {
            Json pair = Json::object();
            pair["name"] = name;
            pair["value"] = value;
            env.push_back(std::move(pair));
        }
        Json entry = Json::object();
        entry["name"] = s.name;
        entry["command"] = s.command;
        entry["args"] = s.args;
        entry["env"] = std::move(env);
        list.push_back(std::move(entry));
    }
    return list;
}

Json session_event(const char* type) {
    Json e = Json::object();
    e["type"] = type;
    return e;
}

// The version the agent answered, 0 when it is not an unsigned integer.
std::uint64_t answered_version(const Json& init) {
    const Json* v = find_pointer(init, "/protocolVersion");
    // A version sent as "1" or -1 counts as 0, which handshake() then refuses.
    return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

// Runs on the thread prompt() starts, with busy already set, and waits there for the agent's
// answer. Unless something throws, each path ends with one turn_end as its last event, and an
// error's own event comes just before it.
void run_turn(const std::shared_ptr<Conn>& conn, const std::string& text, const std::string& session,
              Json blocks) {
    // Should anything below throw before the answer, a later prompt must
    // not find the flag stuck; once cleared, it may belong to the next turn.
    struct Release {
        Conn& conn;
        bool done = false;
        ~Release() {
            if (!done) conn.busy.store(false);
        }
    } release{*conn};

    Json start = session_event("turn_start");
    start["prompt"] = text;
    conn->emit(std::move(start));

    Json params = Json::object();
    params["sessionId"] = session;
    params["prompt"] = std::move(blocks);
    // Cleared before the request, so that a refusal left from an earlier turn does not mark this
    // one as an error.
    conn->refused.store(false);
    auto answer = conn->request("session/prompt", std::move(params));
    // Cleared before turn_end is emitted, so that whoever reacts to that event with a new prompt
    // is not told that the agent is still working.
    conn->busy.store(false);
    release.done = true;

    Json end = session_event("turn_end");
    end["summary"] = nullptr;
    // stop() sets the flag before it ends the agent, so a request that fails because of it lands
    // here. An answer that did arrive keeps its own stop reason.
    if (!answer && conn->stop_asked.load()) {
        // The person's Stop ended the turn: no error of its own.
        end["stop_reason"] = "cancelled";
        conn->emit(std::move(end));
        return;
    }
    if (answer) {
        const Json* stop = answer->is_object() ? find_pointer(*answer, "/stopReason") : nullptr;
        // A refusal noted during the turn outranks the agent's own stopReason, and exchange()
        // reads and clears it in one step. The reason is copied here because stop points into the
        // answer, which the next line moves away.
        end["stop_reason"] = conn->refused.exchange(false) ? Json("error") : stop ? *stop : Json(nullptr);
        conn->emit(std::move(end), std::move(*answer));
        return;
    }
    // A refusal the agent passed on as the service's JSON body is said in words.
    const std::string message = agents::service_refusal(answer.error().message).value_or(answer.error().message);
    const std::string provider = agents::subscription_provider(conn->agent);
    // Access is tested before the limit, so a message that fits both is reported as "access"; what
    // fits neither becomes a plain error.
    if (auto reason = agents::access_reason(message)) {
        Json access = session_event("access");
        access["provider"] = provider;
        access["reason"] = *reason;
        access["message"] = message;
        conn->emit(std::move(access));
        end["stop_reason"] = "access";
    } else if (agents::limit_text(message)) {
        Json limit = session_event("limit");
        limit["provider"] = provider;
        limit["message"] = message;
        conn->emit(std::move(limit));
        end["stop_reason"] = "limit";
    } else {
        Json error = session_event("error");
        error["message"] = message;
        conn->emit(std::move(error));
        end["stop_reason"] = "error";
    }
    conn->emit(std::move(end));
}

// The answer to an ask for the person's choice.
Json answer_of(const Ask& ask, const std::string& option_id) {
    if (ask.kind == AskKind::Permission) {
        // An empty option id means that the person chose nothing: a permission is cancelled, an
        // elicitation declined.
        if (option_id.empty()) return Json{{"outcome", Json{{"outcome", "cancelled"}}}};
        return Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", option_id}}}};
    }
    if (option_id.empty()) return Json{{"action", "decline"}};
    Json content = Json::object();
    // Choices travel as strings, so the pair offered for a boolean is turned back: "true" for a
    // field "ok" gives {"ok": true}, while "red" stays text. Without a field the answer is
    // accepted with empty content.
    if (ask.field) {
        if (option_id == "true") {
            content[*ask.field] = true;
        } else if (option_id == "false") {
            content[*ask.field] = false;
        } else {
            content[*ask.field] = option_id;
        }
    }
    Json answer = Json::object();
    answer["action"] = "accept";
    answer["content"] = std::move(content);
    return answer;
}

}  // namespace

// Looks for plain substrings in any case, so "Authentication required" matches through "auth".
// handshake() uses it to choose between a request to sign in and a fresh session.
bool is_auth_error(std::string_view text) {
    const std::string lower = text::lower_ascii(text);
    return lower.find("auth") != std::string::npos || lower.find("login") != std::string::npos ||
           lower.find("sign in") != std::string::npos;
}

// Expects a Conn whose agent can already answer requests. Failures up to the storing of the
// session id are returned before any event of the new session is emitted; from session_start on,
// nothing here returns an error.
Result<agents::StartResult> handshake(const std::shared_ptr<Conn>& conn, const agents::StartRequest& request) {
    TRY(Json init, conn->request("initialize", initialize_params(), conn->limits.initialize));
    // Compared for equality, so an older, a newer and an unreadable version all end the start
    // here.
    if (const std::uint64_t version = answered_version(init); version != 1) {
        return fail(fmt::format("The agent speaks ACP version {}; Corvex speaks 1.", version));
    }
    // A copy, because init itself is moved into the session_start event further down.
    Json caps = Json::object();
    if (init.is_object()) {
        if (auto it = init.find("agentCapabilities"); it != init.end()) caps = *it;
    }
    const Json* image = find_pointer(caps, "/promptCapabilities/image");
    // Only a JSON true counts. prompt() passes the flag on when it builds the blocks of a message.
    conn->images.store(image && image->is_boolean() && image->get<bool>());

    const std::string& name = request.profile.name;
    const Json cwd = conn->cwd.string();
    const Json servers = mcp_servers_json(request.mcp_servers);

    std::optional<std::string> notice;
    // Empty means that no request has settled the matter yet, so session/new is still to be sent.
    // Once set, it holds the final result, be it a session or an error.
    std::optional<Result<Json>> answer;
    std::string session_id;
    if (request.resume && !request.resume->empty()) {
        // For resume the mere presence of the capability is enough, while loadSession must be
        // true. Where both are offered, session/resume is used.
        const bool can_resume = find_pointer(caps, "/sessionCapabilities/resume") != nullptr;
        const Json* load = find_pointer(caps, "/loadSession");
        const bool can_load = load && load->is_boolean() && load->get<bool>();
        if (can_resume || can_load) {
            Json params = Json::object();
            params["sessionId"] = *request.resume;
            params["cwd"] = cwd;
            params["mcpServers"] = servers;
            auto continued = conn->request(can_resume ? "session/resume" : "session/load", std::move(params),
                                           conn->limits.session);
            if (continued) {
                // The id is the one asked for; the agent's answer is not searched for another.
                session_id = *request.resume;
                answer = std::move(continued);
            } else if (is_auth_error(continued.error().message)) {
                // Kept as the final answer: a sign-in problem leads to the sign-in message below
                // instead of a new session that would hide the cause.
                answer = std::move(continued);
            } else {
                // Any other failure leaves answer empty, so session/new follows, and the person
                // learns from the notice that the old conversation was not continued.
                notice = name + " could not continue the saved session (" + continued.error().message +
                         "). This is a new session.";
            }
        } else {
            notice = name + " cannot continue a saved session over ACP. This is a new session.";
        }
    }
    if (!answer) {
        Json params = Json::object();
        params["cwd"] = cwd;
        params["mcpServers"] = servers;
        answer = conn->request("session/new", std::move(params), conn->limits.session);
        if (*answer) {
            if (const std::string* id = find_text(**answer, "/sessionId")) session_id = *id;
        }
    }
    if (!*answer) {
        const std::string& err = answer->error().message;
        if (is_auth_error(err)) {
            return fail("Sign in to " + name + " first: Settings \u203a Agents & models \u203a Sign in (" + err + ").");
        }
        return std::unexpected(std::move(*answer).error());
    }
    Json session = std::move(**answer);
    // Catches a session/new that succeeded without a text sessionId; the later calls could not
    // name their session without one.
    if (session_id.empty()) return fail("The agent did not open a session.");

    {
        // Stored before session_start goes out, in a block of its own so that the lock is released
        // before events are emitted.
        auto held = conn->agent_session_id.lock();
        if (!held) return fail(std::string(kPoisoned));
        **held = session_id;
    }
    // Copied out before session is moved into the raw part of the event.
    Json modes(nullptr);
    if (session.is_object()) {
        if (auto it = session.find("modes"); it != session.end()) modes = *it;
    }

    Json started = session_event("session_start");
    started["agent_session_id"] = session_id;
    Json raw = Json::object();
    raw["initialize"] = std::move(init);
    raw["session"] = std::move(session);
    conn->emit(std::move(started), std::move(raw));

    if (notice) {
        Json note = session_event("notice");
        note["kind"] = "resume";
        note["message"] = *notice;
        conn->emit(std::move(note));
    }
    if (const std::string* current = find_text(modes, "/currentModeId")) {
        Json mode = session_event("mode");
        mode["id"] = *current;
        conn->emit(std::move(mode), modes);
    }
    // Comes after the mode event, which still needs a copy of modes. A lock that fails is passed
    // over here, unlike the one for the session id: the session can go on.
    if (auto held = conn->modes.lock()) **held = std::move(modes);

    conn->apply_guard(request.guard);
    return agents::StartResult{.pid = std::nullopt, .agent_session_id = session_id};
}

// Returns once the turn's thread has started; how the turn went is told by events. The lookups and
// the message blocks come before busy is claimed, so a failure there leaves nothing to undo.
Status prompt(const std::string& ws_session, const std::string& text, const std::vector<std::string>& files) {
    TRY(std::shared_ptr<Conn> c, conn(ws_session));
    TRY(std::string session, c->sid());
    TRY(Json blocks, chat_files::acp_blocks(text, files, c->images.load()));
    bool idle = false;
    // Tests and sets in one step: of two prompts sent at the same moment one gets the turn and the
    // other this error.
    if (!c->busy.compare_exchange_strong(idle, true)) return fail("The agent is still working on the last message.");
    auto started = c->start_own("acp-turn-" + ws_session,
                                [c, text, session = std::move(session), blocks = std::move(blocks)]() mutable {
                                    run_turn(c, text, session, std::move(blocks));
                                });
    if (!started) {
        // run_turn() never ran, so its own release of the flag cannot happen; without this line
        // later prompts would be refused.
        c->busy.store(false);
        return started;
    }
    return {};
}

// Takes the ask out of the map under the lock and sends the reply after releasing it. A second
// answer to the same key, even at the same moment, finds nothing and is told that the question was
// already answered.
Status respond(const std::string& ws_session, const std::string& request_key, const std::string& option_id) {
    TRY(std::shared_ptr<Conn> c, conn(ws_session));
    std::optional<Ask> ask;
    {
        auto held = c->asks.lock();
        if (!held) return fail(std::string(kPoisoned));
        auto it = (*held)->find(request_key);
        if (it == (*held)->end()) return fail("This question was already answered.");
        ask = std::move(it->second);
        (*held)->erase(it);
    }
    auto sent = c->send(reply_message(ask->id, answer_of(*ask, option_id)));
    if (sent) return {};
    // The agent still waits for this answer while it lives: keep the ask
    // open so that the person can answer again (or a cancel closes it).
    if (!c->ended.load()) {
        // try_emplace() leaves an entry alone that has meanwhile appeared under the key. The
        // failed send is still reported to the caller.
        if (auto held = c->asks.lock()) (*held)->try_emplace(request_key, std::move(*ask));
    }
    return sent;
}

Status cancel(const std::string& ws_session) {
    TRY(std::shared_ptr<Conn> c, conn(ws_session));
    // Open asks are closed first, so this happens even when there is no session id and the call
    // fails on the next line.
    c->cancel_asks();
    TRY(std::string session, c->sid());
    Json params = Json::object();
    params["sessionId"] = session;
    // A notification without an id, so no answer is awaited; the turn ends when the pending
    // session/prompt request returns in run_turn().
    Json note = Json::object();
    note["jsonrpc"] = "2.0";
    note["method"] = "session/cancel";
    note["params"] = std::move(params);
    return c->send(note);
}

Status set_mode(const std::string& ws_session, const std::string& mode_id) {
    TRY(std::shared_ptr<Conn> c, conn(ws_session));
    TRY(std::string session, c->sid());
    Json params = Json::object();
    params["sessionId"] = session;
    params["modeId"] = mode_id;
    // The agent must accept first: on an error the function returns here, and neither the stored
    // mode nor the event claims a change.
    TRY_VOID(c->request("session/set_mode", std::move(params), c->limits.set_mode));
    c->mode_is(mode_id);
    Json mode = session_event("mode");
    mode["id"] = mode_id;
    c->emit(std::move(mode));
    return {};
}

Status set_guard(const std::string& ws_session, const agents::Guard& guard) {
    TRY(std::shared_ptr<Conn> c, conn(ws_session));
    // request_permission() reads the guard afresh for each request, so no restart is needed.
    c->apply_guard(guard);
    return {};
}

// None for an unknown session, one without a program, or a program that has ended. The registry's
// lock is released before the child's is taken, so a slow child does not hold up other sessions.
std::optional<std::uint32_t> child_pid(const std::string& ws_session) {
    std::shared_ptr<Conn> c;
    {
        auto held = conns().lock();
        if (!held) return std::nullopt;
        auto it = (*held)->find(ws_session);
        if (it == (*held)->end()) return std::nullopt;
        c = it->second;
    }
    auto held = c->child.lock();
    if (!held || !**held) return std::nullopt;
    process::Child& program = ***held;
    auto status = program.try_wait();
    // Only a known exit gives none; when try_wait() itself fails, the pid is still returned.
    if (status && *status) return std::nullopt;
    if (program.pid() <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(program.pid());
}

// Safe to repeat: a session that is not in the registry is left alone. The order below matters,
// from the removal that hides the session to the wait for its threads.
void stop(const std::string& ws_session) {
    std::shared_ptr<Conn> c;
    {
        auto held = conns().lock();
        if (!held) return;
        auto it = (*held)->find(ws_session);
        if (it == (*held)->end()) return;
        // Removed before anything is ended, so that new calls no longer find the session while
        // this one still owns the Conn.
        c = std::move(it->second);
        (*held)->erase(it);
    }
    // Set before the agent is ended; otherwise run_turn() could report the broken request as an
    // error.
    c->stop_asked.store(true);
    // The MCP callers this agent's process identified go with it.
    if (auto held = c->child.lock(); held && **held && (**held)->pid() > 0) {
        // Done while the child still exists, since its pid is the key and can be reused by the
        // system after the exit.
        caller::revoke_root(ws_session, static_cast<std::uint32_t>((**held)->pid()));
    }
    c->cancel_asks();
    // The list is copied under the lock and the terminals are killed after it, so that kill() does
    // not run with the map held.
    std::vector<std::shared_ptr<Term>> open;
    if (auto held = c->terms.lock()) {
        for (const auto& [id, term] : **held) open.push_back(term);
    }
    for (const auto& term : open) term->kill();
    // One deadline covers the supervisor and the marked processes: the supervisor gets until 2.7 s
    // and the last 300 ms stay for the mark. The wait for the threads below may last until 5 s.
    const auto deadline = std::chrono::steady_clock::now() + kJobsEnd;
    if (auto held = c->child.lock(); held && **held) {
        // The supervisor ends the agent and every job of its run; the mark
        // below is for what a run without one left.
        if (c->supervised) (void)supervise::end(***held, true, deadline - kMarkRoom);
        else (void)(**held)->terminate();
    }
    // The agent's group is not all it started: a tool that left it (a new
    // session, a double fork, nohup) carries the run's mark, and ends too.
    if (!c->jobs.empty()) {
        // The mark is forgotten only when no process is left.
        if (const auto left = agent_jobs::end({c->jobs}, deadline); left == 0) agent_jobs::forget(c->jobs);
        else std::fprintf(stderr, "acp: %s: %zu processes of the session were still there after 3 s\n", ws_session.c_str(), left);
    }
    // Its readers, turns, requests and terminal waiters end soon after the
    // agent and the terminals do; the stop returns once their last events
    // are out, so none is emitted after the session is gone.
    if (!c->await_threads(deadline + kThreadsRoom)) {
        std::fprintf(stderr, "acp: %s: %d threads of the session still ran after its stop\n", ws_session.c_str(),
                     c->threads_running());
    }
}

}  // namespace corvex::acp
