#include "quiet.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace corvex::quiet {
namespace {

// A terminal (pid 100, started 600 s ago) whose agent (101) started with it.
std::vector<Proc> base_table() {
    return {{1, 0, 9000}, {100, 1, 600}, {101, 100, 598}, {200, 1, 500}};
}

struct Case {
    const char* what;
    std::vector<Proc> extra;
    std::vector<Candidate> candidates;
    std::vector<std::string> quiet;
};

TEST(Quiet, JudgesTheTreeUnderEachTerminal) {
    const std::vector<std::pair<std::string, std::uint32_t>> terminals = {
        {"s", 100}, {"comp", 200}, {"gone", 4242}};
    const std::vector<Case> cases = {
        {"agent idle at its prompt", {}, {{"s", std::nullopt}}, {"s"}},
        {"a build started 2 minutes after the terminal still runs",
         {{102, 101, 480}}, {{"s", std::nullopt}}, {}},
        {"a grandchild started late counts too",
         {{102, 101, 590}, {103, 102, 60}}, {{"s", std::nullopt}}, {}},
        {"a child started within 90 s of the terminal is no activity",
         {{102, 101, 511}}, {{"s", std::nullopt}}, {"s"}},
        {"exactly 90 s younger is no activity yet", {{102, 101, 510}}, {{"s", std::nullopt}}, {"s"}},
        {"companion shell without a command", {}, {{"s", "comp"}}, {"s"}},
        {"companion shell running a command", {{201, 200, 499}}, {{"s", "comp"}}, {}},
        {"companion without a terminal is ignored", {}, {{"s", "nobody"}}, {"s"}},
        {"no terminal, or its process is gone", {}, {{"x", std::nullopt}, {"gone", std::nullopt}}, {}},
        {"order of the candidates is kept", {}, {{"comp", std::nullopt}, {"s", std::nullopt}}, {"comp", "s"}},
        {"no candidates", {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto table = base_table();
        table.insert(table.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(judge(c.candidates, terminals, table), c.quiet) << c.what;
    }
}

TEST(Quiet, ProcessTableHoldsThisProcessWithItsParent) {
    auto table = process_table();
    auto self = std::find_if(table.begin(), table.end(),
                             [](const Proc& p) { return p.pid == static_cast<std::uint32_t>(::getpid()); });
    ASSERT_NE(self, table.end());
    EXPECT_EQ(self->ppid, static_cast<std::uint32_t>(::getppid()));
    EXPECT_GE(self->age, 0);
    EXPECT_LT(self->age, 3600);
}

TEST(Quiet, CandidateFromJson) {
    auto c = Candidate::from_json(Json::parse(R"({"id":"a","companion":null})"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, "a");
    EXPECT_FALSE(c->companion);
    EXPECT_EQ(Candidate::from_json(Json::parse(R"({"id":"a","companion":"b"})"))->companion, "b");
    EXPECT_FALSE(Candidate::from_json(Json::parse(R"({"companion":"b"})")));
    EXPECT_FALSE(Candidate::from_json(Json::parse(R"({"id":3})")));
}

}  // namespace
}  // namespace corvex::quiet
