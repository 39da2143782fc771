#include "remote/remote_agents.hpp"

#include "base/utf8.hpp"

namespace corvex::remote_agents {
namespace {

struct AgentRow {
    std::string_view id;
    std::string_view program;
};
constexpr AgentRow kAgents[] = {{"codex", "codex"}, {"cursor", "cursor-agent"}, {"aider", "aider"}};

}  // namespace

std::string probe_sh() {
    return "echo @@agents; for b in codex cursor-agent aider; do command -v \"$b\" >/dev/null 2>&1 && echo \"$b\"; "
           "done; true\n";
}

std::vector<std::string> parse_probe(std::string_view section) {
    std::vector<std::string_view> lines;
    while (!section.empty()) {
        auto nl = section.find('\n');
        std::string_view line = section.substr(0, nl);
        section = nl == std::string_view::npos ? std::string_view() : section.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(utf8::trim(line));
    }
    std::vector<std::string> out;
    for (const auto& row : kAgents) {
        for (auto l : lines) {
            if (l == row.program) {
                out.emplace_back(row.id);
                break;
            }
        }
    }
    return out;
}

}  // namespace corvex::remote_agents
