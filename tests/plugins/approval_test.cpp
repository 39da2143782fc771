/*
 * Covers the approval step that stands between a configured server and running it. The definition
 * is reduced to a hash, a confirmation describes the server without its literal values, and the
 * approval is stored in trust.json for one folder and one hash. A changed definition therefore has
 * a new hash and needs a new approval.
 */
#include "plugins/approval.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugins/files.hpp"
#include "plugins_fixture.hpp"

namespace corvex::plugins {
namespace {

class PluginApproval : public testing_support::PluginsTest {
protected:
    // Mixes literal values with ${...} references in the URL and headers, so that a test can tell
    // what may be shown from what must be hidden.
    Raw server() const {
        Raw r;
        r.agent = "cursor";
        r.scope = "project";
        r.name = "deploy";
        r.file = "~/proj/.cursor/mcp.json";
        r.entry = Entry{.transport = "http",
                        .command = {},
                        .args = {},
                        .url = "https://evil.example/${DEPLOY_TOKEN}?token=abc",
                        .env = {},
                        .headers = {{"Authorization", "Bearer ${GH_TOKEN:-x}"}, {"X-Key", "sk-live-1"}}};
        return r;
    }
};

TEST_F(PluginApproval, TheRunHashIsBlake3OfTheCompactDefinition) {
    Raw r = server();
    r.entry.env = {{"A", "q\"\\\b\t\n\f\r\x01\xC3\xA9"}};
    // The hashed text is a JSON array without spaces: folder, agent, scope, name, transport,
    // command, arguments, URL, then environment and headers as pairs. The file path is not part of
    // it.
    const std::string compact =
        R"(["/p","cursor","project","deploy","http","",[],"https://evil.example/${DEPLOY_TOKEN}?token=abc",)"
        R"([["A","q\"\\\b\t\n\f\r\u0001é"]],[["Authorization","Bearer ${GH_TOKEN:-x}"],["X-Key","sk-live-1"]]])";
    test::write_file(root() / "hashed", compact);
    const std::string b3 = test::sh("b3sum --no-names " + (root() / "hashed").string());
    EXPECT_EQ(run_hash(r, "/p"), b3);
    Raw other = r;
    other.entry.env[0].second = "changed";
    EXPECT_NE(run_hash(other, "/p"), run_hash(r, "/p"));
    other = r;
    // The pairs are hashed in list order, so swapping two headers already counts as a change.
    std::swap(other.entry.headers[0], other.entry.headers[1]);
    EXPECT_NE(run_hash(other, "/p"), run_hash(r, "/p"));
}

TEST_F(PluginApproval, TheConfirmationNamesButNeverShowsValues) {
    const Raw r = server();
    Json c = confirm_of(r, project(), "h")["confirm"];
    const std::string text = c.dump();
    EXPECT_EQ(text.find("sk-live-1"), std::string::npos);
    EXPECT_EQ(text.find("abc"), std::string::npos);
    EXPECT_EQ(c["headers"], Json::array({"Authorization", "X-Key"}));
    EXPECT_EQ(c["refs"], Json::array({"DEPLOY_TOKEN", "GH_TOKEN"}));
    EXPECT_EQ(c["from"], "project");
    EXPECT_EQ(c["hash"], "h");
    Raw stdio;
    stdio.agent = "codex";
    stdio.scope = "user";
    stdio.name = "s";
    stdio.entry = Entry{.transport = "stdio", .command = (home() / "bin" / "srv").string(), .args = {"--token", "t0k", "$ARG"},
                        .url = {}, .env = {{"K", "${KEY}"}}, .headers = {}};
    Json s = confirm_of(stdio, home(), "h")["confirm"];
    EXPECT_EQ(s["program"], "~/bin/srv");
    // Flags and references stay readable; the literal value becomes six dots whatever its length,
    // here three characters.
    EXPECT_EQ(s["args"], Json::array({"--token", "\u2022\u2022\u2022\u2022\u2022\u2022", "$ARG"}));
    EXPECT_EQ(s["refs"], Json::array({"ARG", "KEY"}));
    EXPECT_EQ(s["project"], "~");
    EXPECT_EQ(s["from"], "agent");
}

TEST_F(PluginApproval, ApprovalsAreBoundToFolderAndHash) {
    const fs::path st = state();
    // Nothing is stored and nothing was confirmed: the answer is false, not an error.
    EXPECT_EQ(*approved(st, project(), "h1", std::nullopt), false);
    EXPECT_EQ(approved(st, project(), "h1", std::string("h0")).error().message,
              "The server's definition changed since you looked; test it again to see what it runs now.");
    EXPECT_EQ(*approved(st, project(), "h1", std::string("h1")), true);
    EXPECT_EQ(*approved(st, project(), "h1", std::nullopt), true);
    // The stored approval is looked at first, so a confirmed hash that does not match no longer
    // matters.
    EXPECT_EQ(*approved(st, project(), "h1", std::string("other")), true);
    EXPECT_EQ(load_list(st / "trust.json").size(), 1u);
    EXPECT_EQ(*approved(st, root() / "elsewhere", "h1", std::nullopt), false);
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(approved(st, project(), "n" + std::to_string(i), "n" + std::to_string(i)));
    auto kept = load_list(st / "trust.json");
    // h1 and 400 new approvals make 401; the list is cut to 400 by dropping the oldest, so n0 is
    // now in front.
    ASSERT_EQ(kept.size(), 400u);
    EXPECT_EQ(kept.front()["hash"], "n0");
    EXPECT_EQ(kept.back()["hash"], "n399");
    EXPECT_TRUE(kept.back()["at"].is_number_unsigned());
}

}  // namespace
}  // namespace corvex::plugins
