#include "attach/attach.hpp"

#include <gtest/gtest.h>

namespace corvex::attach {
namespace {

TEST(OwnMcpTool, OnlyTheCompanionsOwnSimpleNames) {
    struct Case {
        const char* name;
        std::optional<std::string> tool;
    };
    const Case cases[] = {
        {"mcp__cor-vex__ctx_read", "ctx_read"},
        {"mcp__cor-vex__", std::nullopt},
        {"mcp__cor-vex__ctx__read", std::nullopt},
        {"mcp__cor-vex-2__ctx_read", std::nullopt},
        {"mcp__other__ctx_read", std::nullopt},
        {"Bash", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(own_mcp_tool(c.name), c.tool) << c.name;
}

}  // namespace
}  // namespace corvex::attach
