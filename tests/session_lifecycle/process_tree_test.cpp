/*
 * Checks the walk that turns a table of "pid parent" lines into the list of a root and its
 * descendants, root first. Most of it runs on written tables, where order, loops, bad lines and
 * the size bound can be set exactly; the last test reads the running system.
 */
#include "session_lifecycle/process_tree.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.hpp"

namespace corvex::session_lifecycle {
namespace {

using namespace std::chrono_literals;
using Tree = std::vector<std::uint32_t>;

TEST(ProcessTree, TreesAreWalkedLevelByLevelFromTheTable) {
    struct Case {
        const char* name;
        std::uint32_t root;
        std::string table;
        Tree tree;
    };
    // In the second case 2 and 3 are children of 1 and come before 4, the child of 2. In the third
    // each pid is taken once, so the loop between 5 and 6 ends. In the fourth "+14" is read as 14,
    // while a negative pid and one beyond 32 bits are dropped.
    const Case cases[] = {
        {"root not in the table", 9, "1 0\n2 1\n", {9}},
        {"levels before depth", 1, "4 2\n2 1\n3 1\n", {1, 2, 3, 4}},
        {"two processes name each other", 5, "5 6\n6 5\n7 6\n", {5, 6, 7}},
        {"headings, empty and one-number lines skipped", 1,
         "PID PPID CMD\n\n12 1 bash -l\n13\n+14 12 x\n-15 12\n99999999999 1\n", {1, 12, 14}},
        {"tabs and blanks", 1, "  2\t1  \r\n", {1, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(tree_of(c.root, c.table), c.tree) << c.name;
}

TEST(ProcessTree, ARunawayTableStopsNearTheBound) {
    // A chain of 5000 and 5000 children of the root.
    std::string chain;
    for (std::uint32_t i = 2; i <= 5001; ++i) chain += std::to_string(i) + " " + std::to_string(i - 1) + "\n";
    // Each visit in a chain adds one process, so the walk stops at the bound exactly.
    EXPECT_EQ(tree_of(1, chain).size(), kTreeMax);
    std::string fan;
    for (std::uint32_t i = 2; i <= 5001; ++i) fan += std::to_string(i) + " 1\n";
    // The last visit may add all of its children.
    EXPECT_EQ(tree_of(1, fan).size(), 5001u);
}

TEST(ProcessTree, TheTreeNowHoldsAShellsChildren) {
    process::Command c("bash", {"-c", "sleep 30 & sleep 30 & wait"});
    auto shell = process::Child::start(std::move(c));
    ASSERT_TRUE(shell);
    const auto root = static_cast<std::uint32_t>(shell->pid());
    Tree tree;
    // The two sleeps appear only after the shell has forked them, so the table is read again for
    // up to about 5 s.
    for (int i = 0; i < 250 && tree.size() < 3; ++i) {
        tree = tree_now(root);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_EQ(tree.front(), root);
}

}  // namespace
}  // namespace corvex::session_lifecycle
