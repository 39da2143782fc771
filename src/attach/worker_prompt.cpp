#include "attach/worker_prompt.hpp"

#include <algorithm>

namespace corvex::attach {

namespace {

constexpr std::string_view kWorkerPrompt =
    "Corvex is your context gateway in this session (the cor-vex MCP server, tools ctx_*; load a tool's schema with "
    "Tool Search when only its name is listed). Before anything else, join the agent bus: ctx_agent action register "
    "with your agent type and your role (the one your brief names, else worker), keep the agent_id it returns and "
    "pass it on every later ctx_agent call, then ctx_agent action read for your directives; when ctx_agent itself is "
    "not listed, call it through ctx_call with name ctx_agent. Then use Corvex first: ctx_compose for a first look at "
    "a task before you read any file (pass the project folder as path); ctx_search (regex, symbol, semantic) instead "
    "of grep, rg or find; ctx_read with mode map or signatures for a file's shape and lines:N-M for a part, full only "
    "when you edit it; ctx_callgraph for who calls what before you change it. Keep what you learn: ctx_session with "
    "finding or decision for this task, ctx_knowledge remember for a decision or gotcha that lasts (recall it before "
    "you plan).";

void worker_prompt_add(std::vector<std::string>& args, std::string_view text) {
    auto it = std::find(args.begin(), args.end(), "--append-system-prompt");
    if (it != args.end() && std::next(it) != args.end()) {
        std::next(it)->append("\n\n").append(text);
        return;
    }
    args.emplace_back("--append-system-prompt");
    args.emplace_back(text);
}

}  // namespace

std::string_view worker_prompt_text() { return kWorkerPrompt; }

void with_worker_prompt(std::vector<std::string>& args) { worker_prompt_add(args, kWorkerPrompt); }

void with_team_decisions(std::vector<std::string>& args, const std::optional<std::string>& decisions) {
    if (!decisions || decisions->empty()) return;
    worker_prompt_add(args, *decisions);
}

}  // namespace corvex::attach
