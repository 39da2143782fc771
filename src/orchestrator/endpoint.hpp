// The app's MCP server "cloud" over HTTP: every JSON-RPC message one POST
// to the hook receiver's "/mcp/" (the Orchestrator) or "/agent/" (workers,
// the app's own clients, Lead holders) route, every answer a plain JSON body,
// never an event stream; and the Orchestrator's PreToolUse permission hook
// on "/permit/".
//
// Each request is handled on a thread of its own that owns its connection
// until it answers. Those threads are bounded: they live only while their
// connection counts against the receiver's cap, and one session may hold at
// most a quarter of that cap at once (more: 503, nothing run). A client that
// hangs up while its call waits for a card or the front end calls the wait
// off and gets nothing written. A batch is bounded in its length and in the
// size of its answer (`kBatchMax`, `kBatchAnswerMax`); memory a large body or
// answer took is handed back to the system when its request ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "hooks/http.hpp"
#include "hooks/receiver.hpp"
#include "orchestrator/caller.hpp"
#include "orchestrator_tools/catalogue.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::queen {

class Cancel;

// An unidentified request's refusal, carried into the handling of each of its messages.
struct Refused {
    std::string reason;
    std::string pid_label;
    std::string session;  // the X-WS-Session value as sent
    std::optional<caller::Subject> subject;
};
using Context = std::variant<caller::Caller, Refused>;

Json rpc_result(const Json& id, Json result);
Json rpc_error(const Json& id, int code, std::string_view message);
Json refuse(const Json& id, std::string_view text);

// One JSON-RPC message: its answer object, or none (a notification, or a
// response some client sent back).
// `catalogue` is the tool list it answers and checks calls against.
std::optional<Json> handle(command::Host* app, const Json& request, const Context& context,
                           const std::shared_ptr<Cancel>& cancel = {}, const Json& catalogue = tools());

// The live local terminal process of a session, for identification; none
// known without the app state (an empty lookup knows none either).
using LocalPid = std::function<std::optional<caller::Pid>(const std::string& session)>;

// The tool catalogue the endpoint lists and checks calls against; empty:
// orchestrator_tools/'s own (`queen::tools`). Tests hand in a small one.
using Catalogue = std::function<Json()>;

// Takes one request of the "/mcp/" (agent_route false) or "/agent/" route.
void serve(command::Host* app, hooks::http::RequestPtr request, bool agent_route, LocalPid local_pid = {},
           Catalogue catalogue = {});
// Takes one request of the "/permit/" route.
void permit(command::Host* app, hooks::http::RequestPtr request);

// The most messages one batch may hold. A longer batch is answered with one
// JSON-RPC error (-32600, HTTP 400), told from its text before any element
// is built, and none of its messages is carried out.
inline constexpr std::size_t kBatchMax = 128;
// Once a batch's answers reach this size, its later messages are not carried
// out: the answers so far are followed by one JSON-RPC error that says how
// many were left. Answers are written out one by one as they are made, so a
// batch holds at most this much and one answer more.
inline constexpr std::size_t kBatchAnswerMax = 4u << 20;

// The most requests one session may have in flight (a quarter of the receiver's cap).
inline constexpr unsigned kPerSession = hooks::http::kMaxOpen / 4;
// Requests in flight now, all sessions (tests and the benchmark).
unsigned in_flight();

// Whether a hook event naming `session` came from that session's own
// processes (`caller::hook_refusal` on the request's connection); a refusal
// is logged.
bool hook_origin(const hooks::http::Request& request, const std::string& session, const Json& event,
                 const LocalPid& local_pid);

// `serve` (with `local_pid` and `catalogue`), `permit` and the hook events'
// origin check as the hook receiver's routes take them (app/'s wiring fills
// its links with them).
hooks::Links routes(LocalPid local_pid, Catalogue catalogue = {});

}  // namespace corvex::queen
