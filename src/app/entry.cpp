/*
 * Turns the process arguments into one call of a sub-program and returns its result as the exit
 * code. `main_entry` drops the program name, deals with the supervisor word itself, and for the
 * rest wires the modules before it lets `choose_and_run` pick from the table built by
 * `default_entry_points`. The table is a parameter of `choose_and_run`, so the choice can be run
 * without starting a real program.
 */
#include "app/entry.hpp"

#include <utility>

#include "app/subprograms.hpp"
#include "app/wiring.hpp"
#include "platform/platform.hpp"
#include "platform/supervise.hpp"

namespace corvex::app {

// Exit code of the words whose sub-programs this platform does not offer.
constexpr int NOT_OFFERED = 2;

EntryPoints default_entry_points(std::function<int(std::vector<std::string>)> desktop) {
    return EntryPoints{
        .mcp = mcp_stdio,
        .agent_help = agent_help_main,
        .agent_cli = agent_cli_main,
        .gateway_key = gateway_key_main,
        .own_daemon = own_daemon_main,
        .supervise = [](std::vector<std::string> args) { return supervise::main(args); },
        .app = std::move(desktop),
    };
}

int choose_and_run(const std::vector<std::string>& args, const EntryPoints& entries) {
    // An empty list has no front element to read, so it is settled before `word` is bound.
    if (args.empty()) return entries.app(args);
    const std::string& word = args.front();
    if (word == "mcp") return entries.mcp();
    if (word == "agent-help") return entries.agent_help();
    if (word == "call" || word == "tools") return entries.agent_cli(args);
    // The word itself is cut off here: {"gateway-key", "show"} hands on {"show"}, and the word
    // alone hands on an empty list.
    if (word == "gateway-key") return entries.gateway_key(std::vector<std::string>(args.begin() + 1, args.end()));
    if (word == "stop-own-daemon") return entries.own_daemon(std::vector<std::string>(args.begin() + 1, args.end()));
    if (word == supervise::kWord) return entries.supervise(std::vector<std::string>(args.begin() + 1, args.end()));
    if (word == "keeper" || word == "update-watch") return NOT_OFFERED;
    return entries.app(args);
}

int main_entry(int argc, char** argv, std::function<int(std::vector<std::string>)> desktop) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    // The supervisor sits in every agent start: it needs none of the wiring.
    if (!args.empty() && args.front() == supervise::kWord) return supervise::main({args.begin() + 1, args.end()});
    wire();
    // Driven agents start under this very program's supervisor word.
    supervise::use_program(platform::running_executable());
    return choose_and_run(args, default_entry_points(std::move(desktop)));
}

}  // namespace corvex::app
