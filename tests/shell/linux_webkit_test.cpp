#include "shell/linux_webkit.hpp"

#include <gtest/gtest.h>

namespace corvex::linux_webkit {
namespace {

TEST(LinuxWebkit, OffloadIsOnOnlyForATrimmedOne) {
    EXPECT_TRUE(prime_offload("1"));
    EXPECT_TRUE(prime_offload(" 1 "));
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
    EXPECT_TRUE(wayland_session("", "WAYLAND"));
    EXPECT_FALSE(wayland_session("", "x11"));
    EXPECT_FALSE(wayland_session(std::nullopt, "wayland "));
    EXPECT_FALSE(wayland_session(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace corvex::linux_webkit
