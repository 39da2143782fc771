#include "remote/agent_lines.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "remote/remote.hpp"

namespace corvex::remote_agents {
namespace {

struct HostAgent {
    std::string_view id, program, resume;
};

constexpr std::array<HostAgent, 3> kHostAgents{{
    {"codex", "codex", "codex resume --last"},
    {"cursor", "cursor-agent", "cursor-agent resume"},
    {"aider", "aider", "aider --restore-chat-history"},
}};

bool al_has_space(std::string_view text) {
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos)) {
        if (utf8::is_space(*c)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> host_lines(std::string_view agent,
                                                              std::optional<std::string_view> prompt, bool resume) {
    auto it = std::find_if(kHostAgents.begin(), kHostAgents.end(), [&](const HostAgent& a) { return a.id == agent; });
    if (it == kHostAgents.end()) return std::nullopt;
    const std::string q(utf8::trim(prompt.value_or("")));
    std::string line;
    if (resume) {
        line = it->resume;
    } else if (!q.empty()) {
        if (it->id == "aider") {
            line = "aider --message=" + remote::sq(q) + "; " + std::string(it->resume);
        } else if (it->id == "codex") {
            line = std::string(it->program) + " -- " + remote::sq(q);
        } else {
            // A one-word prompt gets a blank, so the agent takes it as a
            // prompt rather than as a sub-command.
            line = std::string(it->program) + " -- " + remote::sq(al_has_space(q) ? q : q + " ");
        }
    } else {
        line = it->program;
    }
    return std::pair{line + "; exec bash -l", std::string(it->resume) + "; exec bash -l"};
}

}  // namespace corvex::remote_agents
