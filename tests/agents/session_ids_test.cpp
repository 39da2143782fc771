/*
 * Checks the forms of session and consent ids, and the list of share runs that are ended when the
 * app exits. The id checks are plain tables of accepted and refused strings. The share runs live
 * in a list that outlasts a single test, so each test has to leave it empty, which stop_share_runs
 * does.
 */
#include "agents/session_ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvex::agents {
namespace {

TEST(SessionIds, AcceptedForms) {
    struct Case {
        std::string id;
        bool valid;
    };
    // Hex digits of either case and hyphens, from 1 to 64 bytes; the grouping of a UUID is not
    // asked for, so a lone hyphen passes.
    const Case cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"-", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"g", false},
        {"ab_cd", false},
        {"ab cd", false},
        {"../x", false},
        {"ab\ncd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_session_id(c.id), c.valid) << c.id;
}

TEST(ConsentIds, AcceptedForms) {
    struct Case {
        std::string id;
        bool valid;
    };
    // The prefix cns_ and 16 characters from a to z and 2 to 7, so 20 bytes in all. 0, 1, 8, 9 and
    // capitals are outside that alphabet.
    const Case cases[] = {
        {"cns_abcdefghijklmnop", true},
        {"cns_qrstuvwxyz234567", true},
        {"cns_ABCDEFGHIJKLMNOP", false},
        {"cns_abcdefghijklmno0", false},
        {"cns_abcdefghijklmno1", false},
        {"cns_abcdefghijklmno8", false},
        {"cns_abcdefghijklmno9", false},
        {"cns_abcdefghijklmno", false},    // 19 bytes
        {"cns_abcdefghijklmnopq", false},  // 21 bytes
        {"cnx_abcdefghijklmnop", false},
        {"CNS_abcdefghijklmnop", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_consent_id(c.id), c.valid) << c.id;
}

TEST(ShareRuns, EndedRunsAreDroppedAndTheRestEndedAtExitInOrder) {
    std::vector<std::string> killed;
    auto kill = [&](const std::string& id) { killed.push_back(id); };

    stop_share_runs(kill);  // an empty list ends nothing
    EXPECT_TRUE(killed.empty());

    share_run_started("a");
    share_run_started("b");
    share_run_started("a");  // listed once
    share_run_started("c");
    share_run_ended("b");
    share_run_ended("not-listed");
    stop_share_runs(kill);
    // b had ended by itself and is not killed again; a keeps its first place although it was
    // started twice.
    EXPECT_EQ(killed, (std::vector<std::string>{"a", "c"}));

    stop_share_runs(kill);  // the list was emptied
    EXPECT_EQ(killed.size(), 2u);
}

TEST(ShareRuns, WithoutAWayToEndTerminalsTheRunsAreForgotten) {
    std::vector<std::string> killed;
    share_run_started("x");
    // An empty function must not be called, yet the list is still cleared: the next call, which
    // could kill, finds nothing.
    stop_share_runs({});
    stop_share_runs([&](const std::string& id) { killed.push_back(id); });
    EXPECT_TRUE(killed.empty());
}

}  // namespace
}  // namespace corvex::agents
