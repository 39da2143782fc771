/*
 * Checks the decisions about how WebKit runs on Linux: GPU offload, Wayland, painting on the CPU,
 * the memory size given to the page heap, and whether a render node exists. All but the last take
 * their inputs as arguments, with nullopt for a value that is not set, so the tables need no
 * changes to the environment. The last one reads a directory, so it gets a temporary one.
 */
#include "shell/linux_webkit.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/fixtures.hpp"

namespace corvex::linux_webkit {
namespace {

TEST(LinuxWebkit, OffloadIsOnOnlyForATrimmedOne) {
    EXPECT_TRUE(prime_offload("1"));
    EXPECT_TRUE(prime_offload(" 1 "));
    // U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks.
    EXPECT_TRUE(prime_offload("\t1\u3000"));
    EXPECT_FALSE(prime_offload("0"));
    EXPECT_FALSE(prime_offload("11"));
    EXPECT_FALSE(prime_offload("1 1"));
    EXPECT_FALSE(prime_offload(""));
    EXPECT_FALSE(prime_offload(std::nullopt));
}

TEST(LinuxWebkit, WaylandIsTheDisplayOrTheSessionType) {
    EXPECT_TRUE(wayland_session("wayland-0", "x11"));
    EXPECT_TRUE(wayland_session("wayland-0", std::nullopt));
    EXPECT_TRUE(wayland_session(std::nullopt, "Wayland"));
    // An empty display name counts as none, and the session type then decides. It is compared
    // without regard to case but is not trimmed, so "wayland " with a trailing space fails below.
    EXPECT_TRUE(wayland_session("", "WAYLAND"));
    EXPECT_FALSE(wayland_session("", "x11"));
    EXPECT_FALSE(wayland_session(std::nullopt, "wayland "));
    EXPECT_FALSE(wayland_session(std::nullopt, std::nullopt));
}

TEST(LinuxWebkit, PaintsOnTheCpuWhereGlWouldBeSoftwareUnlessThePersonChose) {
    // A chosen value, "0" as much as "1", ends the matter with false. Otherwise a missing node
    // gives true, and with a node the software value decides: empty, "0" and "false" mean no,
    // while "1", " TRUE " and "yes" mean yes.
    struct Case {
        std::optional<std::string_view> chosen, software;
        bool node, cpu;
    } cases[] = {
        {std::nullopt, std::nullopt, false, true},  // no GPU to use
        {std::nullopt, std::nullopt, true, false},
        {std::nullopt, "1", true, true},
        {std::nullopt, " TRUE ", true, true},
        {std::nullopt, "yes", true, true},
        {std::nullopt, "0", true, false},
        {std::nullopt, "false", true, false},
        {std::nullopt, "", true, false},
        {"0", std::nullopt, false, false},  // the person's own choice stands
        {"1", "1", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(paint_on_cpu(c.chosen, c.software, c.node), c.cpu)
            << (c.chosen ? *c.chosen : "-") << " / " << (c.software ? *c.software : "-") << " / " << c.node;
}

TEST(LinuxWebkit, ThePageHeapIsSizedForTheCapOnlyOnLargerMachinesUnlessThePersonChose) {
    // Unsigned long long is needed: 23 * GiB is 24696061952, which does not fit in 32 bits.
    constexpr unsigned long long GiB = 1ULL << 30;
    // Above 8 GiB the answer is exactly 8 GiB, and one byte more is enough. An empty forced value
    // still counts as a choice here, unlike the empty software value in the test above.
    struct Case {
        std::optional<std::string_view> forced;
        unsigned long long physical;
        std::optional<unsigned long long> ram;
    } cases[] = {
        {std::nullopt, 23 * GiB, 8 * GiB},
        {std::nullopt, 8 * GiB + 1, 8 * GiB},
        {std::nullopt, 8 * GiB, std::nullopt},  // a machine of the cap's size or less keeps its own reading
        {std::nullopt, 2 * GiB, std::nullopt},
        {"17179869184", 23 * GiB, std::nullopt},  // the person's own choice stands
        {"", 23 * GiB, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page_heap_ram(c.forced, c.physical), c.ram) << (c.forced ? *c.forced : "-") << " / " << c.physical;
}

TEST(LinuxWebkit, ARenderNodeIsARenderDEntryThatCanBeOpened) {
    test::TempDir dir;
    EXPECT_FALSE(has_render_node(dir.path() / "missing"));
    EXPECT_FALSE(has_render_node(dir.path()));
    std::ofstream(dir.path() / "card0").put('x');
    EXPECT_FALSE(has_render_node(dir.path()));
    // The temporary stream closes at the end of the statement, so the entry exists before the
    // check. An ordinary file is enough, as the name and being able to open it are what count.
    std::ofstream(dir.path() / "renderD128").put('x');
    EXPECT_TRUE(has_render_node(dir.path()));
}

}  // namespace
}  // namespace corvex::linux_webkit
