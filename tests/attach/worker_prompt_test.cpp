/*
 * Checks how the worker prompt and the team decisions get into a command line. with_worker_prompt
 * and with_team_decisions edit the argument list in place, one after the other. Both extend the
 * value of the first --append-system-prompt, or add the option at the end when there is none to
 * extend.
 */
#include "attach/worker_prompt.hpp"

#include <gtest/gtest.h>

namespace corvex::attach {
namespace {

using Args = std::vector<std::string>;

TEST(WorkerPrompt, AddedToTheFirstOption) {
    const std::string w(worker_prompt_text());
    EXPECT_TRUE(w.starts_with("Corvex is your context gateway in this session (the cor-vex MCP server"));
    EXPECT_TRUE(w.ends_with("ctx_knowledge remember for a decision or gotcha that lasts (recall it before you plan)."));
    struct Case {
        const char* name;
        Args in;
        std::optional<std::string> decisions;
        Args out;
    };
    // Parts are joined by a blank line. An option in last place has no value to extend, so a new
    // pair follows it. White space is not empty, so it is still appended.
    const std::vector<Case> cases{
        {"empty", {}, {}, {"--append-system-prompt", w}},
        {"with a role prompt", {"--model", "m", "--append-system-prompt", "Role."}, {}, {"--model", "m", "--append-system-prompt", "Role.\n\n" + w}},
        {"and decisions", {"--append-system-prompt", "Role."}, "Decided.", {"--append-system-prompt", "Role.\n\n" + w + "\n\nDecided."}},
        {"dangling option", {"-x", "--append-system-prompt"}, {}, {"-x", "--append-system-prompt", "--append-system-prompt", w}},
        {"twice", {"--append-system-prompt", "A", "--append-system-prompt", "B"}, "D",
         {"--append-system-prompt", "A\n\n" + w + "\n\nD", "--append-system-prompt", "B"}},
        {"white space decisions", {}, " \n", {"--append-system-prompt", w + "\n\n \n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Args args = c.in;
        // The order counts: the decisions stand after the worker text because that is added first.
        with_worker_prompt(args);
        with_team_decisions(args, c.decisions);
        EXPECT_EQ(args, c.out);
    }
}

TEST(WorkerPrompt, DecisionsAlone) {
    // Absent and empty decisions both leave the list as it is.
    for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        Args args{"--append-system-prompt", "Role."};
        with_team_decisions(args, none);
        EXPECT_EQ(args, (Args{"--append-system-prompt", "Role."}));
    }
    Args args{"--model", "m"};
    with_team_decisions(args, std::string("Decided."));
    EXPECT_EQ(args, (Args{"--model", "m", "--append-system-prompt", "Decided."}));
}

}  // namespace
}  // namespace corvex::attach
