// The edit-overlap guard: answers Claude Code's file-editing hook
// (`PreToolUse` of Edit, Write and the like) after asking the front end
// whether another session changed the file lately.
//
// The hook receiver hands each request on its overlap routes to `handle`
// unread; the guard reads the body, asks, and answers on a thread of its
// own ("overlap-check"), so the receiver's thread never waits. The answer is
// a hook decision (200, JSON) or an empty 204, which lets the edit go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "command/event.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::overlap {

// The most of a request body that is read.
inline constexpr std::size_t kBodyLimit = 4u << 20;
// How long the front end has to answer a question.
inline constexpr std::chrono::seconds kAskLimit{590};
// How many checks may wait for the front end at once; beyond it a request is
// answered 204 at once (the edit goes on) and a line goes to stderr, so a
// flood of hooks cannot pin a thread each for ten minutes.
inline constexpr std::size_t kMaxWaiting = 64;

// What the guard answers: 200 with a JSON body ("application/json"), or 204
// with an empty body.
struct Answer {
    int status = 204;
    std::string body;  // compact JSON when status is 200, else empty
    bool operator==(const Answer&) const = default;
};

// One request on the receiver's overlap route, handed over unread. The
// receiver implements it over its own server; `respond` is called exactly
// once, from the guard's thread (or from `handle` itself when no thread
// could be started or the cap is reached).
class Request {
public:
    virtual ~Request() = default;
    // The value of the `X-WS-Session` header; none when the header is absent.
    virtual std::optional<std::string> ws_session() const = 0;
    // Reads the body, at most `limit` bytes (more is an error).
    [[nodiscard]] virtual Result<std::string> body(std::size_t limit) = 0;
    // Sends the answer. 200 carries "Content-Type: application/json".
    virtual void respond(const Answer& answer) = 0;
};

// Asks the front end: emits `event` with `question` (to which an `id` is
// added) and waits up to `limit` for the answer. Errors as the Orchestrator's
// question gives them: "The app did not answer in time." when the limit
// passes, "busy", or the event's failure.
using Asker = std::function<Result<Json>(const command::Host* app, command::Event event, Json question,
                                         std::chrono::nanoseconds limit)>;

// Called by the hook receiver for each request on an overlap route;
// `from_host` is true on the route for host sessions; `asker` is the
// Orchestrator's front-end question the receiver was made with. An empty one
// fails with "The Orchestrator cannot ask the front end in this build." so
// every edit goes on without a question. Starts an "overlap-check" thread
// that answers the request and returns at once.
void handle(const command::Host* app, std::unique_ptr<Request> request, bool from_host, Asker asker);

// The whole check of one request on the calling thread, as `handle`'s
// thread runs it: the answer to send.
Answer check(const command::Host* app, Request& request, bool from_host, const Asker& asker);

// The repository-wide key of a file: "<common git folder>::<path inside the
// worktree>" for a file of this computer in a git worktree (so one file of
// two linked worktrees has one key); the path as given otherwise.
std::string file_key(const std::string& path, bool local);

// The hook decision for the front end's answer: "deny" with its reason for a
// denial, none for anything else; without an answer (the time limit passed)
// "ask" with the "nobody answered the card yet" reason.
std::optional<Json> decision_json(const std::optional<Json>& answer);

}  // namespace corvex::overlap
