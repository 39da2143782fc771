/*
 * Maps one hook body to one session event and wraps it in an envelope that keeps the body.
 * `claude_envelope` calls `convert`, which picks the event by hook name and leaves the two
 * involved cases, tool starts and failed stops, to their own functions. Members are read through
 * lenient helpers, so a missing or mistyped one becomes an empty, absent or null value instead of
 * an error. Nothing is shared between calls.
 */
#include "agents/hook_events.hpp"

#include <array>
#include <vector>

#include "agents/classify.hpp"

namespace corvex::agents {

std::string str_of(const Json& value, std::string_view key) {
    if (!value.is_object()) return {};
    auto it = value.find(std::string(key));
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty string counts as absent, so an id or reason read this way is either missing or has text
// in it.
std::optional<std::string> opt_str(const Json& value, std::string_view key) {
    std::string text = str_of(value, key);
    if (text.empty()) return std::nullopt;
    return text;
}

namespace {

// Gives a copy, and null for a missing member or a value that is no object, so lookups can be
// chained without checks in between.
Json value_of(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(std::string(key));
    return it != value.end() ? *it : Json(nullptr);
}

// AskUserQuestion becomes a question when its input carries a list of them.
AgentEvent pre_tool_use(const Json& body) {
    std::string tool = str_of(body, "tool_name");
    Json input = value_of(body, "tool_input");
    if (tool == "AskUserQuestion" && input.is_object()) {
        auto questions = input.find("questions");
        if (questions != input.end() && questions->is_array()) {
            // An empty list still makes a question: `first` is null, so the text comes out empty
            // and no options are added.
            Json first = questions->empty() ? Json(nullptr) : questions->front();
            ev::Question q;
            q.request_id = opt_str(body, "tool_use_id");
            q.text = str_of(first, "question");
            Json options = value_of(first, "options");
            if (options.is_array()) {
                // An option without a string label adds an empty string, so positions still match
                // the hook's own list.
                for (const auto& option : options) q.options.push_back(str_of(option, "label"));
            }
            // Only the first question is flattened into text and options; the whole list is
            // carried here so that later ones are not lost.
            q.questions = *questions;
            return q;
        }
    }
    return ev::ToolStart{.id = opt_str(body, "tool_use_id"), .name = tool, .title = std::nullopt, .input = input};
}

// The first non-empty member in this order wins: an input with `file_path` "a.txt" and `pattern`
// "x" gives "a.txt". With none of the four the detail is empty.
std::string permission_detail(const Json& input) {
    for (const char* key : {"command", "file_path", "url", "pattern"}) {
        std::string text = str_of(input, key);
        if (!text.empty()) return text;
    }
    return {};
}

// A failed stop: an error, a usage limit, or a sign-in or billing problem.
AgentEvent stop_failure(const Json& body) {
    // The code is the first non-empty string among three members. When all are missing it is
    // empty, which is handled below like "unknown".
    std::optional<std::string> code_in = opt_str(body, "error");
    if (!code_in) code_in = opt_str(body, "error_type");
    if (!code_in) code_in = opt_str(body, "reason");
    std::string code = code_in.value_or("");
    std::optional<std::string> last = opt_str(body, "last_assistant_message");
    std::optional<std::string> details = opt_str(body, "error_details");
    std::vector<std::string> texts;
    if (last) texts.push_back(*last);
    if (details) texts.push_back(*details);
    auto any_text = [&](bool (*test)(std::string_view)) {
        for (const auto& t : texts) {
            if (test(t)) return true;
        }
        return false;
    };

    const std::string provider = subscription_provider("claude");
    auto access = [&](std::string reason) -> AgentEvent {
        return ev::Access{.provider = provider, .reason = std::move(reason), .message = last.value_or(details.value_or(code))};
    };
    // The last message is used only when it reads as a limit text itself. Otherwise the details
    // are shown, then the bare code, so that unrelated closing words are not presented as the
    // limit.
    auto limit = [&]() -> AgentEvent {
        std::string message = last && limit_text(*last) ? *last : details.value_or(code);
        return ev::Limit{.provider = provider, .message = std::move(message)};
    };
    auto error = [&]() -> AgentEvent { return ev::Error{.message = code}; };

    if (code == "billing_error") return access("billing");
    if (code == "authentication_error" || code == "authentication_failed") return access("signed_out");
    // A rate limit whose message or details speak of billing is reported as a billing problem, so
    // this test must come before the plain limit.
    if (code == "rate_limit") return any_text(billing_text) ? access("billing") : limit();
    // These codes say too little, so the texts decide. The last message is asked before the
    // details, and an access reason outranks a limit.
    if (code.empty() || code == "unknown" || code == "invalid_request") {
        if (last) {
            if (auto reason = access_reason(*last)) return access(*reason);
        }
        if (details) {
            if (auto reason = access_reason(*details)) return access(*reason);
        }
        // An invalid request does not become a limit, even when its texts read like one.
        if (code == "invalid_request") return error();
        return any_text(limit_text) ? limit() : error();
    }
    // For any other code the texts play no part: the event carries the code alone.
    return error();
}

std::optional<AgentEvent> convert(const Json& body) {
    const std::string name = str_of(body, "hook_event_name");
    if (name == "SessionStart") return ev::SessionStart{.agent_session_id = opt_str(body, "session_id")};
    if (name == "UserPromptSubmit") return ev::TurnStart{.prompt = str_of(body, "prompt")};
    if (name == "PreToolUse") return pre_tool_use(body);
    // Three hooks end a tool call, and only "PostToolUse" counts as ok. Its output stays absent
    // here; the full answer is still found in the envelope's `raw`.
    if (name == "PostToolUse" || name == "PostToolUseFailure" || name == "PermissionDenied") {
        ev::ToolEnd e;
        e.id = opt_str(body, "tool_use_id");
        e.name = str_of(body, "tool_name");
        e.ok = name == "PostToolUse";
        if (name == "PostToolUseFailure") e.output = opt_str(body, "error");
        if (name == "PermissionDenied") e.output = "denied";
        return e;
    }
    if (name == "PermissionRequest") {
        Json input = value_of(body, "tool_input");
        return ev::NeedsPermission{.request_id = opt_str(body, "tool_use_id"),
                                   .tool = str_of(body, "tool_name"),
                                   .detail = permission_detail(input),
                                   .input = input,
                                   .options = {}};
    }
    if (name == "Notification")
        return ev::Notice{.kind = str_of(body, "notification_type"), .message = str_of(body, "message")};
    if (name == "SubagentStart") return ev::Notice{.kind = s("subagent_start"), .message = {}};
    if (name == "SubagentStop") return ev::Notice{.kind = s("subagent_stop"), .message = {}};
    if (name == "Stop") return ev::TurnEnd{.summary = opt_str(body, "last_assistant_message"), .stop_reason = std::nullopt};
    if (name == "StopFailure") return stop_failure(body);
    if (name == "SessionEnd") return ev::Exit{.reason = opt_str(body, "reason")};
    return std::nullopt;
}

}  // namespace

// The body is moved into `raw` last, because the event and both session ids are read from it
// first. The event owns copies, so the move leaves it intact.
std::optional<AgentEnvelope> claude_envelope(Json body) {
    std::optional<AgentEvent> event = convert(body);
    if (!event) return std::nullopt;
    AgentEnvelope env;
    env.ws_session = str_of(body, "ws_session");
    env.agent_session_id = opt_str(body, "session_id");
    env.agent = "claude";
    env.driver = "claude-pty";
    env.event = std::move(*event);
    env.raw = std::move(body);
    return env;
}

// Compares with the same two literals that `convert` writes for subagent hooks, so both places
// must change together.
bool hook_only(const AgentEvent& event) {
    const auto* notice = std::get_if<ev::Notice>(&event);
    return notice && (notice->kind == "subagent_start" || notice->kind == "subagent_stop");
}

}  // namespace corvex::agents
