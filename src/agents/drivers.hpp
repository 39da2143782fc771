// Session drivers and the two process-wide registries that connect sessions
// to them.
//
// The driver registry maps a driver id to a shared driver object; the
// running-session registry maps a workspace session id to the id of the driver
// that runs it. Each registry has one mutex, held for one map operation only:
// never both at once, never across a driver call, an emit or a process start.
// A registry that an exception left half-changed is damaged for the rest of the
// process: lookups then answer "poisoned lock: another task failed inside",
// recording and forgetting do nothing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/start_records.hpp"
#include "base/error.hpp"
#include "base/poison_lock.hpp"

namespace corvex::agents {

inline constexpr std::string_view kPoisonedText = "poisoned lock: another task failed inside";
inline constexpr std::string_view kNotRunningText = "This session's agent is not running.";

// A program the app steers for a session. Implementations are shared and
// thread-safe; every operation may block, so callers that must stay responsive
// run them on the blocking pool. Error texts are sentences for the person.
class AgentDriver {
public:
    virtual ~AgentDriver() = default;

    // The driver's id, a fixed text ("acp", "claude-stream").
    virtual std::string_view id() const = 0;
    virtual Result<StartResult> start(StartRequest request) = 0;
    virtual Status prompt(const std::string& session, const std::string& text,
                          const std::vector<std::string>& files) = 0;
    // `option_id` is a permission option's id, or an answer to a question.
    virtual Status respond(const std::string& session, const std::string& request_id,
                           const std::string& option_id) = 0;
    virtual Status cancel(const std::string& session) = 0;
    virtual Status set_mode(const std::string& session, const std::string& mode) = 0;
    // Ends the session's connection and program; cannot fail.
    virtual void stop(const std::string& session) = 0;
};

using DriverRef = std::shared_ptr<AgentDriver>;

// Adds the driver under its id, replacing (and releasing) an earlier one. A
// caller that looked up the earlier one keeps it alive until it is done. On a
// damaged registry the driver is dropped.
void register_driver(DriverRef driver);

// The driver registered under `id`, or "The <id> driver is not available in
// this build.", or the poisoned-lock text.
[[nodiscard]] Result<DriverRef> driver(std::string_view id);

using DriverMap = std::map<std::string, DriverRef, std::less<>>;
using RunningMap = std::map<std::string, std::string, std::less<>>;

// The driver registry itself. Only `register_driver` and `driver` change or
// read it; it is exposed so that its damaged state can be examined.
Poisonable<DriverMap>& driver_registry();

// The running-session registry itself, for callers that change an entry under
// its lock (the agent start records a started session this way).
Poisonable<RunningMap>& running();

// Records that the session runs on that driver, replacing an earlier entry.
void note_running(const std::string& session, const std::string& driver_id);
// Removes the session's entry, if any.
void forget_running(const std::string& session);

// The driver that runs the session: "This session's agent is not running."
// without an entry, the poisoned-lock text, or the error of `driver`.
[[nodiscard]] Result<DriverRef> session_driver(const std::string& session);

}  // namespace corvex::agents
