// The mark of a driven run's processes, read from their environment.
#include "platform/agent_jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "support/fixtures.hpp"

namespace corvex::agent_jobs {
namespace {

using namespace std::string_literals;

TEST(AgentJobs, OnlyTheWholeEntryOfTheVariableCarriesTheMark) {
    struct Case {
        std::string environ;
        bool carries;
    };
    const std::string mark = "0123abcd";
    const std::vector<Case> cases{
        {"CORVEX_AGENT_RUN=0123abcd\0"s, true},
        {"HOME=/h\0CORVEX_AGENT_RUN=0123abcd\0PATH=/bin\0"s, true},
        {"HOME=/h\0CORVEX_AGENT_RUN=0123abcd"s, true},  // the last entry without its NUL
        {"CORVEX_AGENT_RUN=0123abcde\0"s, false},     // another run's longer mark
        {"CORVEX_AGENT_RUN=x0123abcd\0"s, false},
        {"CORVEX_AGENT_RUN=0123abc\0"s, false},
        {"XCORVEX_AGENT_RUN=0123abcd\0"s, false},
        {"OTHER=CORVEX_AGENT_RUN=0123abcd\0"s, false},
        {"CORVEX_AGENT_RUNX0123abcd\0"s, false},
        {"CORVEX_WS_SESSION=0123abcd\0"s, false},  // a terminal's session id is no mark
        {""s, false},
    };
    for (const auto& c : cases) EXPECT_EQ(environ_carries(c.environ, mark), c.carries) << c.environ;
    EXPECT_FALSE(environ_carries("CORVEX_AGENT_RUN=\0"s, ""));
}

TEST(AgentJobs, MarksAreNotRepeated) {
    const std::string a = new_mark(), b = new_mark();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

// A prepared process table: the processes of either mark are found, an
// ended one (no environment left) and entries that are no process are not.
TEST(AgentJobs, TheProcessesOfTheMarksAreFoundInTheTable) {
    test::TempDir dir;
    const auto proc = dir.path();
    auto process = [&](const std::string& name, const std::string& environ) {
        std::filesystem::create_directories(proc / name);
        std::ofstream(proc / name / "environ", std::ios::binary) << environ;
    };
    process("100", "HOME=/h\0CORVEX_AGENT_RUN=aaaa\0"s);
    process("101", "CORVEX_AGENT_RUN=bbbb\0"s);
    process("102", "CORVEX_AGENT_RUN=cccc\0"s);
    process("103", "");  // ended
    process("self", "CORVEX_AGENT_RUN=aaaa\0"s);  // no process id
    process("1", "CORVEX_AGENT_RUN=aaaa\0"s);
    std::filesystem::create_directories(proc / "104");  // gone before its environment was read

    auto found = carrying({"aaaa", "bbbb"}, proc);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<procs::Pid>{100, 101}));
    EXPECT_TRUE(carrying({}, proc).empty());
    EXPECT_EQ(end({}, std::chrono::steady_clock::now()), 0u);
}

}  // namespace
}  // namespace corvex::agent_jobs
