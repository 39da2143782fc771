/*
 * Answers JSON-RPC messages and permission questions that arrive over HTTP, each request on a
 * detached thread of its own. A request first takes a slot counted under its session; then
 * `serve_request` parses the body, settles who is calling and passes each message to `handle`,
 * which returns an answer object or nothing. Tool calls go through a fixed chain there: catalogue,
 * identity, authorization, argument check, the gate for the Queen kind, then the front end. A
 * `Cancel` tied to the client's hang-up travels along that chain. The slot table is the mutable
 * state the requests share here, and `routes` bundles the entry points for the receiver.
 */
#include "orchestrator/endpoint.hpp"

#include <malloc.h>

#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "orchestrator_tools/catalogue.hpp"
#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "hooks/receiver.hpp"
#include "landing/notes.hpp"
#include "orchestrator/queen.hpp"
#include "orchestrator/queen_agent.hpp"
#include "orchestrator_tools/arguments.hpp"

namespace corvex::queen {
namespace {

using hooks::http::RequestPtr;

constexpr std::string_view kParseError = "parse error";
constexpr const char* kPlain = "text/plain; charset=UTF-8";

// Requests in flight per X-WS-Session value (else per token, else all others together).
struct EndpointSlots {
    std::mutex lock;
    // An entry exists only while its count is above zero, because the destructor erases it at
    // zero; the map therefore doesn't grow with old session names.
    std::map<std::string, unsigned> by_session;  // guarded by lock
    unsigned total = 0;                          // guarded by lock
};
EndpointSlots& endpoint_slots() {
    static auto* s = new EndpointSlots;  // never destroyed: detached threads release slots until exit
    return *s;
}

// One request's place among its session's; released when the handler ends.
class EndpointSlot {
public:
    // Counts the request in, or returns null when the session is full. With a limit of 16, the
    // sixteenth request finds n at 15 and gets in, and the seventeenth finds 16 and is turned
    // away. Check and increment share one lock, so two threads can't both take the last place.
    static std::shared_ptr<EndpointSlot> take(std::string session) {
        auto& s = endpoint_slots();
        std::lock_guard l(s.lock);
        unsigned& n = s.by_session[session];
        if (n >= kPerSession) return nullptr;
        ++n;
        ++s.total;
        return std::shared_ptr<EndpointSlot>(new EndpointSlot(std::move(session)));
    }
    // Runs on whichever thread drops the last share of the slot, so it takes the lock itself; it
    // must not run while that thread already holds it.
    ~EndpointSlot() {
        auto& s = endpoint_slots();
        std::lock_guard l(s.lock);
        --s.total;
        if (--s.by_session[m_session] == 0) s.by_session.erase(m_session);
    }
    EndpointSlot(const EndpointSlot&) = delete;
    EndpointSlot& operator=(const EndpointSlot&) = delete;

private:
    explicit EndpointSlot(std::string session) : m_session(std::move(session)) {}
    std::string m_session;
};

// The replace handler swaps invalid UTF-8 for the replacement character. The default handler would
// throw, and the client would lose its whole answer over one bad byte.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The view points into `value`, which must outlive it. A missing or non-string method gives
// nullopt, which compares unequal to every method name, so callers can compare without testing
// first.
std::optional<std::string_view> method_of(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("method");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

// A JSON-RPC response a client sent back (to a request this server never makes).
bool is_response(const Json& value) {
    // `{"id":1,"result":{}}` counts as a response and gets no answer. `{"id":1}` doesn't, so
    // `handle` goes on and answers it with "method not found".
    return value.is_object() && !value.contains("method") && value.contains("id") &&
           (value.contains("result") || value.contains("error"));
}

// The text of a front-end answer: a string's own characters, else pretty JSON.
std::string answer_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    try {
        // Unlike `compact`, this dump is strict and throws on invalid UTF-8; the text is then
        // empty.
        return value.dump(2);
    } catch (const std::exception&) {
        return {};
    }
}

// A failed tool is still a successful JSON-RPC result; `isError` marks the failure and is left out
// otherwise.
Json tool_content(std::string text, bool error) {
    Json out = Json::object();
    out["content"] = Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
    if (error) out["isError"] = true;
    return out;
}

// Refuses control characters other than tab, since a CR or LF would end the header line early. The
// loop variable must be unsigned: byte 0xC3 is 195 and passes, but as a signed char it would be
// -61 and fail the `< 0x20` test.
bool valid_field_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Starts the handler on a thread of its own, holding a slot of the session's.
template <class F>
void on_own_thread(const RequestPtr& request, F&& work) {
    // A client that names no session is counted by its connection's token.
    std::string key = request->header("X-WS-Session").value_or("");
    if (key.empty()) key = request->header("Mcp-Session-Id").value_or("");
    // The slot is taken on the calling thread, before a new one exists, so a session at its limit
    // costs no thread.
    auto slot = EndpointSlot::take(std::move(key));
    if (!slot) return request->answer(503);
    try {
        // The closure owns a share of the slot, so the place stays taken until `work` has returned
        // and the closure is destroyed. If the thread can't be started, the shares go with this
        // call and the place is free again.
        std::thread([slot, work = std::forward<F>(work)]() mutable { work(); }).detach();
    } catch (const std::system_error&) {
        request->answer(503);
    }
}

// The cancel that the client's hang-up pulls.
std::shared_ptr<Cancel> hangup_cancel(const RequestPtr& request) {
    // Both the hang-up callback and the request hold the cancel, so it stays valid whichever of
    // them lasts longer.
    auto cancel = std::make_shared<Cancel>();
    request->on_hangup([cancel] { cancel->cancel(); });
    return cancel;
}

// The error that stands for a batch, or for the rest of one.
std::string batch_error(std::string_view message) { return compact(rpc_error(nullptr, -32600, message)); }

// Bodies and answers from this size on hand their pages back to the system
// when their request ends.
constexpr std::size_t kLarge = 1u << 20;

// Handles one request; whether it held a large body or answer.
bool serve_request(command::Host* app, const RequestPtr& request, bool agent_route, const LocalPid& local_pid,
                   const Catalogue& listed) {
    if (request->method() != "POST") {
        request->answer(405);
        return false;
    }
    const std::string session = request->header("X-WS-Session").value_or("");
    const std::string token = request->header("Mcp-Session-Id").value_or("");
    const std::string proof = request->header("X-WS-Proof").value_or("");
    const std::string lead = request->header("X-Cloud-Lead").value_or("");
    // A reference, not a copy: the body can be large, and `request` stays alive for the whole
    // call.
    const std::string& body = request->body();
    const bool large_body = body.size() >= kLarge;
    // Answers and also yields this function's return value, so that a large body that fails to
    // parse still counts as large.
    const auto parse_error = [&] {
        request->answer(400, compact(rpc_error(nullptr, -32700, kParseError)), kPlain);
        return large_body;
    };
    // A batch's length is known before any of it is built: a long one is
    // refused from its text alone (which must still be one JSON value).
    if (const auto first = body.find_first_not_of(" \t\r\n"); first != std::string::npos && body[first] == '[') {
        const auto shape = json_shape(body);
        if (!shape) return parse_error();
        // 128 messages pass and 129 are refused. The count comes from the text, before
        // `parse_json` builds any values.
        if (shape->elements > kBatchMax) {
            const std::string most = std::to_string(kBatchMax);
            request->answer(400,
                            batch_error("This batch holds more than " + most + " messages; send at most " + most +
                                        " in one batch. None of them was carried out."),
                            kPlain);
            return large_body;
        }
    }
    auto parsed = parse_json(body);
    if (!parsed) return parse_error();
    const Json& value = *parsed;
    // An array has no method, so for a batch this is nullopt and `initialize` below is false even
    // if an element asks for it.
    const auto method = method_of(value);
    // For a batch, one element that calls a tool is enough to set this for the whole request,
    // because the caller is established once for all its messages.
    bool calls_tool = method == "tools/call";
    if (value.is_array())
        for (const auto& m : value) calls_tool = calls_tool || method_of(m) == "tools/call";
    const caller::Knock knock{.session = session,
                              .token = token,
                              .proof = proof,
                              .body = body,
                              .lead = lead,
                              .queen_route = !agent_route,
                              .initialize = method == "initialize",
                              .calls_tool = calls_tool};
    caller::AppWorld world(local_pid);
    const auto& at = request->ends();
    const auto pid = caller::connection_pid({.local = {.addr = at.local_addr, .port = at.local_port},
                                             .remote = {.addr = at.remote_addr, .port = at.remote_port},
                                             .inode = at.inode},
                                            session, world);
    auto outcome = caller::establish(knock, pid, world);

    std::optional<std::string> issued;
    std::optional<Context> context;
    // A refusal takes one of two paths. With `gone` set, the whole request ends here with a 404.
    // Otherwise the refusal becomes the context, and `handle` applies it per message: ping and
    // tools/list are still answered, while initialize and calls of listed tools are refused and
    // logged.
    if (auto* refusal = std::get_if<caller::Refusal>(&outcome)) {
        if (refusal->gone) {
            caller::log_refusal(caller::refusal_event(value.is_array() ? "" : method.value_or(""), session,
                                                      refusal->subject, refusal->pid_label, refusal->reason));
            // The `contains` test has to come first: `[]` on a const JSON object with a missing
            // key is undefined behaviour.
            const Json id = value.is_object() && value.contains("id") ? value["id"] : Json(nullptr);
            request->answer(404, compact(rpc_error(id, -32001, refusal->reason)), kPlain);
            return large_body;
        }
        context.emplace(Refused{.reason = refusal->reason,
                                .pid_label = refusal->pid_label,
                                .session = session,
                                .subject = refusal->subject});
    } else {
        auto& identified = std::get<caller::Identified>(outcome);
        issued = std::move(identified.token);
        context.emplace(std::move(identified.caller));
    }

    auto cancel = hangup_cancel(request);
    // Owns the list that `listed` returns, so it must live as long as the `catalogue` reference
    // below. The list is fetched once, and every message of a batch is checked against the same
    // one.
    Json given;
    const Json& catalogue = listed ? (given = listed()) : tools();
    // The answer's text: each answer of a batch is written out as soon as it
    // is made, so no more than one answer is ever held as a value.
    std::optional<std::string> answer;
    if (value.is_array()) {
        std::string kept = "[";
        bool any = false;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A hang-up stops the batch between messages; those already handled stay carried out.
            if (cancel->cancelled()) break;
            // Tested before each message, so the text can pass the limit by one answer but no
            // further message is run after that.
            if (kept.size() >= kBatchAnswerMax) {
                // Message i itself hasn't run, so it counts as left: a batch of 10 stopped at i =
                // 7 leaves 3, the indexes 7, 8 and 9. The text's size comes from 4194304 >> 20,
                // which is 4 MiB.
                const std::size_t left = value.size() - i;
                const std::string reached = "This batch's answers reached " + std::to_string(kBatchAnswerMax >> 20) + " MiB; ";
                if (any) kept += ',';
                kept += batch_error(left == 1 ? reached + "its last message was not carried out. Send it again."
                                              : reached + "its last " + std::to_string(left) +
                                                    " messages were not carried out. Send them again in smaller batches.");
                any = true;
                break;
            }
            // A notification yields nothing and must add no comma either, hence `any` rather than
            // `i > 0`.
            if (auto a = handle(app, value[i], *context, cancel, catalogue)) {
                if (any) kept += ',';
                kept += compact(*a);
                any = true;
            }
        }
        // A batch made only of notifications leaves `answer` unset and ends as a 202 below.
        if (any) answer = std::move(kept += ']');
    } else if (auto a = handle(app, value, *context, cancel, catalogue)) {
        answer = compact(*a);
    }
    // Measured now because the text is moved out when it is sent.
    const bool large = large_body || (answer && answer->size() >= kLarge);
    if (request->hung_up()) return large;  // nobody to answer
    if (!answer) {
        request->answer(202);
        return large;
    }
    hooks::http::Headers headers;
    // A token that can't stand in a header is left out, and the answer goes out without it.
    if (issued && valid_field_value(*issued)) headers.emplace_back("Mcp-Session-Id", *issued);
    request->answer(200, std::move(*answer), "application/json", std::move(headers));
    return large;
}

// Answers the permission hook with either "allow" or an empty 204, which states no decision; it
// never sends a denial. Anything that isn't a call of a `mcp__cloud__` tool gets the 204 early.
void permit_request(command::Host* app, const RequestPtr& request) {
    static constexpr std::string_view kPrefix = "mcp__cloud__";
    const std::string session = request->header("X-WS-Session").value_or("");
    const std::string& bytes = request->body();
    // Bytes that aren't valid UTF-8 are not handed to the parser.
    auto parsed = parse_json(utf8::valid(bytes) ? std::string_view(bytes) : std::string_view());
    if (!parsed || !parsed->is_object()) return request->answer(204);
    const Json& input = *parsed;
    auto name = input.find("tool_name");
    if (name == input.end() || !name->is_string()) return request->answer(204);
    const std::string_view full = name->get_ref<const std::string&>();
    if (!full.starts_with(kPrefix)) return request->answer(204);
    // "mcp__cloud__abc" becomes "abc". The view points into `parsed`, which lives to the end of
    // the function.
    const std::string_view tool = full.substr(kPrefix.size());
    auto args = input.find("tool_input");
    // A post here records nothing: whoever sends it, the gate approves a
    // call only on the person's relayed answer, the page's pre-approval or
    // its own card. An asking conversation in a terminal meets that card,
    // so Claude Code is let go on without asking the person a second time.
    const bool card_asks = queen_agent::claude_asks(session, tool) == queen_agent::ClaudeAsks::InTerminal;
    const auto allow = [&](std::string reason) {
        Json decision = Json::object();
        decision["hookEventName"] = "PreToolUse";
        decision["permissionDecision"] = "allow";
        decision["permissionDecisionReason"] = std::move(reason);
        request->answer(200, compact(Json{{"hookSpecificOutput", std::move(decision)}}), "application/json");
    };
    // The front end is asked only about tools on the pre-approvable list and only for a named
    // session. For the rest, the answer depends on `card_asks` alone.
    if (std::find(queen_agent::kPreApprovable.begin(), queen_agent::kPreApprovable.end(), tool) ==
            queen_agent::kPreApprovable.end() ||
        session.empty())
        return card_asks ? allow(std::string(queen_agent::kCardAsks)) : request->answer(204);
    Json question = Json::object();
    question["tool"] = tool;
    question["args"] = args == input.end() ? Json::object() : *args;
    question["ws_session"] = session;
    auto cancel = hangup_cancel(request);
    auto got = ask_frontend(app, "queen-permit", std::move(question), limits().permit, cancel);
    // Starts false and turns true only on a JSON boolean true: a failed question, a missing field
    // or the string "true" all leave it false.
    bool allowed = false;
    std::string folder;
    if (got && got->is_object()) {
        auto a = got->find("allow");
        allowed = a != got->end() && a->is_boolean() && a->get<bool>();
        auto f = got->find("folder");
        if (f != got->end() && f->is_string()) folder = f->get<std::string>();
    }
    if (request->hung_up()) return;
    // The front end's approval is tried before the card, so the reason names the folder when both
    // apply.
    if (allowed) return allow("Corvex: “" + folder + "” lets the Orchestrator do this without asking.");
    if (card_asks) return allow(std::string(queen_agent::kCardAsks));
    request->answer(204);
}

}  // namespace

// Echoes the id as it came, whether string, number or null, since the client matches answers to
// requests by it.
Json rpc_result(const Json& id, Json result) {
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    out["result"] = std::move(result);
    return out;
}

Json rpc_error(const Json& id, int code, std::string_view message) {
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    Json error = Json::object();
    error["code"] = code;
    error["message"] = message;
    out["error"] = std::move(error);
    return out;
}

// Refuses inside a result instead of as a protocol error, so the text reaches the client as the
// tool's output.
Json refuse(const Json& id, std::string_view text) { return rpc_result(id, tool_content(std::string(text), true)); }

std::optional<Json> handle(command::Host* app, const Json& request, const Context& context,
                           const std::shared_ptr<Cancel>& cancel, const Json& catalogue) {
    // Without an id nothing is carried out, not even a tools/call, because there would be no way
    // to report its outcome.
    if (!request.is_object() || !request.contains("id") || is_response(request)) return std::nullopt;
    const Json& id = request["id"];
    const std::string method(method_of(request).value_or(""));
    const Json params = request.contains("params") ? request["params"] : Json(nullptr);
    const auto* refused = std::get_if<Refused>(&context);

    // This and tools/list come before any look at `refused`, so an unidentified caller gets them
    // answered too.
    if (method == "ping") return rpc_result(id, Json::object());
    if (method == "tools/list") return rpc_result(id, Json{{"tools", catalogue}});
    if (method == "initialize") {
        if (refused) {
            caller::log_refusal(
                caller::refusal_event("initialize", refused->session, refused->subject, refused->pid_label, refused->reason));
            return rpc_error(id, -32001, refused->reason + " This connection was refused and logged.");
        }
        Json result = Json::object();
        auto version = params.is_object() ? params.find("protocolVersion") : params.end();
        // A client's version string is sent back as it stands: "2024-11-05" gets "2024-11-05",
        // while a number or no value gets the default. The object test is repeated so that the
        // iterator is read only if `find` ran.
        result["protocolVersion"] =
            params.is_object() && version != params.end() && version->is_string() ? *version : Json("2025-06-18");
        result["capabilities"] = Json{{"tools", Json::object()}};
        result["serverInfo"] = Json{{"name", "cloud"}, {"title", "Corvex"}, {"version", "0.5.2"}};
        result["instructions"] =
            "Tools of the Corvex app: read all of this app (sessions, states, conversations, agent bus) and act in it "
            "(start sessions, make folders).";
        return rpc_result(id, std::move(result));
    }
    if (method != "tools/call") return rpc_error(id, -32601, "method not found");

    std::string name;
    Json arguments = Json::object();
    if (params.is_object()) {
        if (auto n = params.find("name"); n != params.end() && n->is_string()) name = n->get<std::string>();
        if (auto a = params.find("arguments"); a != params.end()) arguments = *a;
    }
    // The loop runs on after a match, so with duplicate names the last entry's schema counts. A
    // tool without `inputSchema` leaves the schema null.
    bool listed = false;
    Json schema;
    if (catalogue.is_array())
        for (const auto& tool : catalogue)
            if (tool.is_object() && tool.contains("name") && tool["name"] == name) {
                listed = true;
                schema = tool.value("inputSchema", Json());
            }
    // Comes before the identity check, so a refused caller who names an unknown tool gets this
    // error and no refusal is logged.
    if (!listed) return rpc_error(id, -32602, "unknown tool " + name);

    if (refused) {
        caller::log_refusal(caller::refusal_event(name, refused->session, refused->subject, refused->pid_label, refused->reason));
        return refuse(id, refused->reason + " This call was refused and logged.");
    }
    // `std::get` can't throw here: a context holding `Refused` has returned above.
    const auto& who = std::get<caller::Caller>(context);
    if (auto denied = caller::authorize(who.kind, name)) {
        std::optional<caller::Subject> subject;
        // A Lead is recorded as the subject even with no session; other kinds only when they carry
        // one.
        if (who.kind == caller::Kind::Lead || !who.session.empty())
            subject = caller::Subject{.session = who.session, .kind = who.kind};
        caller::log_refusal(caller::refusal_event(name, "", subject, who.pid_label(), *denied));
        return refuse(id, *denied);
    }
    // Arguments that miss the tool's schema stop here: no card, no question, no record.
    if (arguments.is_null()) arguments = Json::object();
    if (auto wrong = check_arguments(name, schema, arguments)) return refuse(id, *wrong);
    if (who.kind == caller::Kind::Queen) {
        // The gate returns text only when it stops the call, and that text becomes the tool's
        // error. Other kinds of caller skip it.
        if (auto stopped = queen_agent::gate(app, who.session, name, arguments, cancel))
            return rpc_result(id, tool_content(std::move(*stopped), true));
    }
    // Must be worked out before the next line moves `arguments` away. It is appended only to a
    // successful answer.
    auto note = landing_overlap::for_tool(name, arguments);
    auto done = call_frontend(app, name, std::move(arguments), who, cancel);
    if (!done) return rpc_result(id, tool_content(done.error().message, true));
    std::string text = answer_text(*done);
    if (note) text += *note;
    return rpc_result(id, tool_content(std::move(text), false));
}

// The closure shares ownership of the request but holds `app` as a bare pointer, so the host must
// outlive the detached threads.
void serve(command::Host* app, RequestPtr request, bool agent_route, LocalPid local_pid, Catalogue catalogue) {
    on_own_thread(request, [app, request, agent_route, local_pid = std::move(local_pid),
                            catalogue = std::move(catalogue)] {
        // Once the request's values are gone, the pages they took go back to
        // the system, not only to this thread's arena.
        if (serve_request(app, request, agent_route, local_pid, catalogue)) ::malloc_trim(0);
    });
}

void permit(command::Host* app, RequestPtr request) {
    on_own_thread(request, [app, request] { permit_request(app, request); });
}

// Counts requests of `serve` and `permit` together, since both take their slots from the same
// table.
unsigned in_flight() {
    auto& s = endpoint_slots();
    std::lock_guard l(s.lock);
    return s.total;
}

// True when `hook_refusal` has no objection. The event is used only to put its name in the log and
// has no part in the decision.
bool hook_origin(const hooks::http::Request& request, const std::string& session, const Json& event,
                 const LocalPid& local_pid) {
    caller::AppWorld world(local_pid);
    const auto& at = request.ends();
    const auto pid = caller::connection_pid({.local = {.addr = at.local_addr, .port = at.local_port},
                                             .remote = {.addr = at.remote_addr, .port = at.remote_port},
                                             .inode = at.inode},
                                            session, world);
    auto refused = caller::hook_refusal(pid, session, world);
    if (!refused) return true;
    std::string name;
    if (event.is_object())
        if (auto it = event.find("hook_event_name"); it != event.end() && it->is_string()) name = it->get<std::string>();
    caller::log_refusal(caller::hook_refusal_event(session, name, pid, *refused));
    return false;
}

// The lambdas hold their own copies of `local_pid` and `catalogue`, so the links stay usable after
// this call returns.
hooks::Links routes(LocalPid local_pid, Catalogue catalogue) {
    return {.queen_serve = [local_pid, catalogue](command::Host* app, RequestPtr r, bool agent_route) {
                serve(app, std::move(r), agent_route, local_pid, catalogue);
            },
            .queen_permit = [](command::Host* app, RequestPtr r) { permit(app, std::move(r)); },
            .hook_origin = [local_pid](const hooks::http::Request& r, const std::string& session, const Json& event) {
                return hook_origin(r, session, event, local_pid);
            }};
}

}  // namespace corvex::queen
