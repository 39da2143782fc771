// The secret request of the tool "cloud_request_secret": the tool's
// definition, the flow from the agent's call to the card and back, the table
// of cards waiting for an answer, and the decision on the person's answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "command/event.hpp"
#include "secret_request/audit.hpp"
#include "secret_request/delivery.hpp"
#include "secret_request/records.hpp"
#include "secret_request/values.hpp"

namespace corvex::secret_request {

Json tool();

// Asks the front end a question and waits for its answer (the Orchestrator's
// question mechanism, once it exists).
class Asker {
public:
    virtual ~Asker() = default;
    // The answer, as parsed and as written; or the question's error sentence.
    [[nodiscard]] virtual Result<std::pair<Json, std::string>> ask(command::Event event, const Json& payload,
                                                                   std::chrono::seconds limit) = 0;
};

struct Caller {
    std::string session;  // empty: not a session this app started
    std::string kind;     // "queen", "worker", "external", "lead"
};

struct Flow {
    Asker* asker = nullptr;
    // Emits an event to the front end.
    std::function<Status(command::Event event, const Json& payload)> emit;
    Env env;
    std::chrono::seconds check_limit{15};
    std::chrono::seconds card_limit{600};
};

// The text for the agent, or the sentence of its error. Blocks.
[[nodiscard]] Result<std::string> request(const Flow& flow, const Json& arguments, const Caller& caller);
[[nodiscard]] Result<std::string> decide(const Env& env, const Who& who, const std::string& host, const Need& need,
                                         const Answer& answer);

// The answer command's side of the table: hands the answer to the waiting
// request. Fails when the request had already ended.
[[nodiscard]] Status give_answer(std::uint64_t id, Answer answer);
void drop_pending(std::uint64_t id);

inline constexpr std::string_view kAnswerTooLate =
    "The request had already ended: no answer came within 10 minutes. Nothing was sent; the agent may ask again.";

}  // namespace corvex::secret_request
