// Claude Code's own requests: permission prompts and questions, decided on
// the reader thread and answered later by the person.
#include <algorithm>
#include <array>

#include "base/json_parse.hpp"
#include "claude/stream.hpp"
#include "attach/session.hpp"

namespace corvex::claude_stream {

namespace ev = agents::ev;

namespace {

// The companion's tools that only read, allowed without asking in every mode.
constexpr std::array<std::string_view, 17> kReadOnlyTools = {
    "ctx_read",    "ctx_search",   "ctx_glob",    "ctx_tree",      "ctx_compose",    "ctx_callgraph",
    "ctx_graph",   "ctx_outline",  "ctx_expand",  "ctx_knowledge", "ctx_session",    "ctx_cost",
    "ctx_gain",    "ctx_metrics",  "ctx_radar",   "ctx_heatmap",   "ctx_discover_tools"};

// Input keys that name what a prompt is about, in the order they are tried.
constexpr std::array<std::string_view, 8> kDetailKeys = {"command", "cmd",     "file_path", "notebook_path",
                                                         "url",     "pattern", "path",      "query"};

// Counted in bytes, and applied only to the JSON fallback below. A string found under one of the
// detail keys is returned at full length.
constexpr std::size_t kDetailMax = 400;

std::string detail_of(const Json& request, const Json& input) {
    for (auto key : kDetailKeys)
        if (auto v = opt_str(input, key)) return *v;
    // With no usable key the whole input is shown as compact JSON. The replace handler matters: by
    // default dump throws on invalid UTF-8.
    if (input.is_object() && !input.empty())
        return cut_bytes(input.dump(-1, ' ', false, Json::error_handler_t::replace), kDetailMax);
    return str_of(request, "description");
}

// The interrupt key is written only when wanted: response_for asks for it when a permission prompt
// gets an empty answer, and leaves it out for a plain denial.
Json deny(std::string_view message, bool interrupt) {
    Json r = Json::object();
    r["behavior"] = "deny";
    r["message"] = message;
    if (interrupt) r["interrupt"] = true;
    return r;
}

// The answer carries the tool input back, so callers pass the whole of it, unchanged for a
// permission and with the answers added for a question.
Json allow(Json input) {
    Json r = Json::object();
    r["behavior"] = "allow";
    r["updatedInput"] = std::move(input);
    return r;
}

}  // namespace

// Compares the whole name, case included. decide_ask passes the name own_mcp_tool returned, not
// the request's tool_name.
bool read_only_tool(std::string_view name) {
    return std::find(kReadOnlyTools.begin(), kReadOnlyTools.end(), name) != kReadOnlyTools.end();
}

// Works on the message alone and changes no connection state. The kind tells on_control_request
// what is filled: a response for AllowNow, an event and an ask for Ask, and just the id for
// Unsupported. Without a request_id no answer could be addressed, so the default decision goes
// back.
AskDecision decide_ask(const Json& message, std::string_view mode) {
    AskDecision d;
    auto id = opt_str(message, "request_id");
    if (!id) return d;
    d.request_id = std::move(*id);
    const Json& request = member(message, "request");
    if (str_of(request, "subtype") != "can_use_tool") {
        d.kind = AskDecision::Kind::Unsupported;
        return d;
    }

    const std::string tool_name = str_of(request, "tool_name");
    const Json& input = member(request, "input");
    // In mode "auto" or "acceptEdits" every companion tool passes; in another mode just the
    // read-only ones do, so ctx_read passes there too. Tools that are not the companion's go on to
    // the checks below, whatever the mode.
    if (auto own = attach::own_mcp_tool(tool_name);
        own && (mode == "auto" || mode == "acceptEdits" || read_only_tool(*own))) {
        d.kind = AskDecision::Kind::AllowNow;
        d.response = allow(input.is_null() ? Json::object() : input);
        return d;
    }

    if (tool_name == "AskUserQuestion") {
        const Json& questions = member(input, "questions");
        // Reported as unsupported, so that Claude Code gets an error back instead of waiting. An
        // empty array is still a question, one without options.
        if (!questions.is_array()) {
            d.kind = AskDecision::Kind::Unsupported;
            return d;
        }
        // Both arms of the conditional are const lvalues, so `first` refers into the message or to
        // this static and no Json is copied.
        static const Json null_value;
        const Json& first = questions.empty() ? null_value : questions.front();
        std::vector<std::string> options;
        const Json& listed = member(first, "options");
        if (listed.is_array())
            for (const auto& o : listed) options.push_back(str_of(o, "label"));
        d.kind = AskDecision::Kind::Ask;
        // The text and options describe the first question; the whole array travels along in
        // questions.
        d.event = ev::Question{.request_id = d.request_id,
                               .text = str_of(first, "question"),
                               .options = std::move(options),
                               .questions = questions};
        d.ask = Ask{.input = input, .suggestions = std::nullopt, .question = true, .tool = tool_name};
        return d;
    }

    const Json& offered = member(request, "permission_suggestions");
    std::optional<Json> suggestions;
    // "Always allow" is offered only if there are suggestions to send back with it. An empty array
    // counts as none and leaves two options.
    if (offered.is_array() && !offered.empty()) suggestions = offered;
    std::vector<agents::PermOption> options{{"allow", "Allow", "allow_once"}};
    if (suggestions) options.push_back({"always", "Always allow", "allow_always"});
    options.push_back({"deny", "Deny", "reject_once"});
    d.kind = AskDecision::Kind::Ask;
    d.event = ev::NeedsPermission{.request_id = d.request_id,
                                  .tool = opt_str(request, "display_name").value_or(tool_name),
                                  .detail = detail_of(request, input),
                                  .input = input,
                                  .options = std::move(options)};
    // Keeps the raw tool_name, while the event above prefers the display name.
    d.ask = Ask{.input = input, .suggestions = std::move(suggestions), .question = false, .tool = tool_name};
    return d;
}

void Conn::on_control_request(Json message) {
    AskDecision d = decide_ask(message, current_mode());
    switch (d.kind) {
    case AskDecision::Kind::Ignore: return;
    case AskDecision::Kind::Unsupported:
        send_later(shared_from_this(), [id = d.request_id](Conn& c) { (void)c.reply_error(id, std::string(kNotSupported)); });
        return;
    case AskDecision::Kind::AllowNow:
        send_later(shared_from_this(),
                   [id = d.request_id, r = std::move(d.response)](Conn& c) mutable { (void)c.reply(id, std::move(r)); });
        return;
    case AskDecision::Kind::Ask: break;
    }
    {
        // Stored before the event goes out, so an answer right after it finds the ask.
        auto held = asks.lock();
        // A repeated request_id replaces the older ask. The lock is released at the end of this
        // block, before emit runs.
        if (held) (**held)[d.request_id] = std::move(d.ask);
    }
    emit(std::move(*d.event), std::move(message));
}

// For a question, option_id is the answer itself; for a permission it is one of the ids offered by
// decide_ask.
Json response_for(const Ask& ask, const std::string& option_id) {
    if (ask.question) {
        if (option_id.empty()) return deny("The person declined to answer.", false);
        Json answers;
        // A JSON object is taken as the full set of answers. Other text answers the first
        // question: "SQLite" to "Which store?" becomes {"Which store?": "SQLite"}. Text such as 42
        // parses as JSON but is no object, so it too is plain text.
        if (auto parsed = parse_json(option_id); parsed && parsed->is_object()) {
            answers = std::move(*parsed);
        } else {
            const Json& questions = member(ask.input, "questions");
            std::string first;
            if (questions.is_array() && !questions.empty()) first = str_of(questions.front(), "question");
            answers = Json::object();
            answers[first] = option_id;
        }
        Json updated = ask.input;
        if (updated.is_object()) updated["answers"] = std::move(answers);
        return allow(std::move(updated));
    }
    if (option_id.empty()) return deny(kStoppedTurn, true);
    if (option_id == "allow") return allow(ask.input);
    if (option_id == "always") {
        Json r = allow(ask.input);
        // Without stored suggestions "always" has the same effect as "allow".
        if (ask.suggestions) r["updatedPermissions"] = *ask.suggestions;
        return r;
    }
    // An unknown option id ends here as well, so it cannot let a tool run.
    return deny("The person denied this.", false);
}

Status respond(const std::string& session, const std::string& request_id, const std::string& option_id,
               const AnswerSeen& seen) {
    TRY(ConnRef c, conn(session));
    std::optional<Ask> ask;
    {
        // The ask is taken out under the lock, so of two answers to one request just one is sent.
        // The lock is free again before the write below.
        auto held = c->asks.lock();
        if (!held) return fail(std::string(kPoisoned));
        auto it = (*held)->find(request_id);
        if (it != (*held)->end()) {
            ask = std::move(it->second);
            (*held)->erase(it);
        }
    }
    // Also the outcome once the request was cancelled or its turn ended, since on_line and
    // on_result remove the asks.
    if (!ask) return fail("Claude no longer waits for this answer.");
    // Told before the write, so that the call Claude Code makes at once on an
    // allow finds it; undone when the answer never got there.
    std::function<void()> undo;
    if (!ask->question && seen)
        undo = seen(Relayed{.session = session,
                            .tool = ask->tool,
                            .input = ask->input,
                            .option = option_id,
                            .suggestions = ask->suggestions});
    auto written = c->reply(request_id, response_for(*ask, option_id));
    if (!written) {
        if (undo) undo();
        // While Claude Code lives the person may answer again.
        if (!c->ended.load()) {
            // emplace does not overwrite, so an ask stored under the same id in the meantime
            // stays.
            auto held = c->asks.lock();
            if (held) (*held)->emplace(request_id, std::move(*ask));
        }
        return written;
    }
    return {};
}

}  // namespace corvex::claude_stream
