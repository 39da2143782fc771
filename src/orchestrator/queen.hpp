// The bridge to the front end: native code asks the web page a question by
// id (an event carrying a JSON object) and waits, bounded, for the page's
// `queen_reply`. The Orchestrator's tool calls ("queen-tool") go this way,
// and so do its permission questions, the secret checks and the edit-overlap
// checks of other parts of the app.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "agents/orchestrator_link.hpp"
#include "orchestrator/caller.hpp"
#include "overlap/overlap.hpp"

namespace corvex::command {
class Host;
class Registry;
}  // namespace corvex::command

namespace corvex::queen {

// The time limits of the questions (tests shorten them through `set_limits`).
struct Limits {
    std::chrono::nanoseconds tool = std::chrono::seconds(600);
    std::chrono::nanoseconds permit = std::chrono::seconds(4);
    std::chrono::nanoseconds secret_check = std::chrono::seconds(15);
    std::chrono::nanoseconds overlap_check = std::chrono::seconds(590);
};
void set_limits(Limits limits);
Limits limits();

inline constexpr std::string_view kNoAnswer = "The app did not answer in time.";
inline constexpr std::string_view kCancelled = "The call was cancelled before the app answered.";

// Lets another thread end one wait early (a request whose client hung up).
class Cancel {
public:
    void cancel();
    bool cancelled() const { return m_cancelled.load(); }
    // Runs `fn` at the cancel, or at once when it already happened.
    void on_cancel(std::function<void()> fn);

private:
    friend struct Waiter;
    std::atomic<bool> m_cancelled{false};
    std::atomic<std::uint64_t> m_id{0};
    std::mutex m_hooks_lock;
    std::vector<std::function<void()>> m_hooks;  // guarded by m_hooks_lock
};

// Emits `event` with `payload` (its `id` set to the request's) and waits up
// to `limit` for the answer: the result, or the front end's error text,
// "busy", kNoAnswer, kCancelled or why the event could not be sent.
[[nodiscard]] Result<Json> ask_frontend(command::Host* app, command::Event event, Json payload,
                                        std::chrono::nanoseconds limit, const std::shared_ptr<Cancel>& cancel = {});
// Hands the answer to the request waiting under `id`; nothing when none waits.
void reply(std::uint64_t id, std::optional<Json> result, std::optional<std::string> error);
// Ends every wait at once with kNoAnswer; later questions fail at once (the app's exit).
void release_all();
// Questions waiting now.
std::size_t waiting();

// One tool call of an identified caller, carried out by the front end
// (`cloud_request_secret` by the secret requests).
[[nodiscard]] Result<Json> call_frontend(command::Host* app, const std::string& tool, Json arguments,
                                         const caller::Caller& caller, const std::shared_ptr<Cancel>& cancel = {});

// queen_reply (the launch's commands are registered beside it,
// `register_launch_commands`).
void register_commands(command::Registry& registry);

// `ask_frontend` as the edit-overlap guard asks (app/'s wiring fills the
// guard's slot with it), its wait bounded by the overlap check's limit.
overlap::Asker frontend_asker();

// The Orchestrator's link (`agents::OrchestratorLink`): the approval cards,
// the conversation registry, the briefs and worker guide and the caller state,
// behind the agent runtime's session commands (`agent_respond`,
// `agent_cancel`, starts and stops) and the app's other parts. It keeps
// nothing of its own: each call reaches the runtime as it is at that moment.
std::shared_ptr<agents::OrchestratorLink> agents_link();

// Back to a fresh table, first id 1 (tests).
void reset_for_tests();

}  // namespace corvex::queen
