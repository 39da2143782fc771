// Vault proofs on file and the proof of a project's vault.
#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "base/state_file.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/cloud.hpp"
#include "cloud/vault_cloud.hpp"

namespace corvex::vault_cloud {
namespace {

namespace fs = std::filesystem;

// Checks the proofs that tie a vault name to a cloud origin, kept in one JSON file, and the step
// that makes such a proof from what the companion reports about a project. Each test starts with
// an empty status cache and no accounts seen, and has its own project folder. Confirming writes
// the file and asking reads a proof back, so the tests mix both with direct looks at the bytes on
// disk. Some tests replace the clock to make the times predictable.
class VaultProofs : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // The system profile sets PATH afresh for a login shell.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        cloud::forget_all();
        account_scope::testing::reset_seen();
        project = root() / "project";
        fs::create_directories(project);
    }
    void TearDown() override {
        // The replaced clocks refer to a local variable of the test body, which is gone by now.
        // The override is dropped first so that nothing later calls it.
        testing::set_now_ms({});
        cloud::forget_all();
        CompanionTest::TearDown();
    }
    fs::path file() const { return app_data() / "vault-clouds.json"; }
    // Sets both status answers: the JSON one gives the connection and address, the plain one the
    // project line. The vault is the name after the arrow, so a line of just "app" has none. The
    // address has capitals and a path on purpose, because the stored proof must be the bare
    // lower-case origin.
    void companion_shows(const std::string& project_line, bool connected = true) {
        Json doc = Json{{"connected", connected}, {"available", true}, {"user", {{"id", "u"}}},
                        {"url", "https://Cloud.Example/app"}};
        fake->scenario({{"cli",
                         {{{"args", {"cloud", "status", "--json"}}, {"json", doc}},
                          {{"args", {"cloud", "status"}}, {"stdout", "Project: " + project_line + "\n"}}}}});
    }
    fs::path project;
};

TEST_F(VaultProofs, ProofsAreKeptSortedTrimmedAndLowerCased) {
    std::uint64_t now = 1000;
    // The clock reads the variable by reference, so assigning a new value is enough to move the
    // time.
    testing::set_now_ms([&now] { return now; });
    ASSERT_TRUE(confirm(" Zeta ", "https://z.example/x"));
    now = 2000;
    ASSERT_TRUE(confirm("alpha", "HTTPS://A.example"));
    EXPECT_EQ(proven("ZETA"), "https://z.example");
    EXPECT_EQ(proven("  alpha "), "https://a.example");
    EXPECT_EQ(proven("beta"), std::nullopt);
    // Neither an empty vault name nor an address without an origin is accepted, and the file
    // compared below shows that they left no entry.
    EXPECT_FALSE(confirm("", "https://a.example"));
    EXPECT_FALSE(confirm("x", "no origin"));
    auto text = state_file::read_bytes(file());
    ASSERT_TRUE(text && *text);
    // The exact bytes are pinned, with indentation and final newline. Zeta was confirmed first but
    // stands second, so the order comes from the name and not from the time.
    EXPECT_EQ(**text, "{\n  \"v\": 2,\n  \"vaults\": {\n    \"alpha\": {\n      \"cloud\": \"https://a.example\",\n"
                      "      \"at\": 2000\n    },\n    \"zeta\": {\n      \"cloud\": \"https://z.example\",\n"
                      "      \"at\": 1000\n    }\n  }\n}\n");
}

TEST_F(VaultProofs, AnotherVersionIsReplacedADamagedFileIsMovedAside) {
    fs::create_directories(app_data());
    // Well-formed JSON of another version counts as holding no proofs, and the next confirmation
    // writes over it. Text that does not parse, further down, is kept under a second name first.
    test::write_file(file(), R"({"v": 1, "vaults": {"old": {"cloud": "https://o.example", "at": 1}}})");
    EXPECT_EQ(proven("old"), std::nullopt);
    ASSERT_TRUE(confirm("new", "https://n.example"));
    EXPECT_EQ(proven("old"), std::nullopt);
    EXPECT_EQ(proven("new"), "https://n.example");

    test::write_file(file(), "{ not json");
    ASSERT_TRUE(confirm("third", "https://t.example"));
    EXPECT_EQ(test::read_file(fs::path(file().string() + ".damaged")), "{ not json");
    EXPECT_EQ(proven("third"), "https://t.example");
}

TEST_F(VaultProofs, TheOldestProofLeavesPast512) {
    std::uint64_t now = 10;
    testing::set_now_ms([&now] { return now; });
    for (int i = 0; i < 512; ++i) {
        // The clock moves before each proof so that no two share a time: v0 gets 11 and v511 gets
        // 522, which makes the oldest unambiguous.
        ++now;
        ASSERT_TRUE(confirm("v" + std::to_string(i), "https://c.example"));
    }
    ++now;
    ASSERT_TRUE(confirm("v5", "https://c.example"));  // held: nothing leaves
    EXPECT_TRUE(proven("v0"));
    ++now;
    // This is the 513th name, so the entry with the lowest time has to go. That is v0 at 11, while
    // v1 at 12 stays.
    ASSERT_TRUE(confirm("fresh", "https://c.example"));
    EXPECT_FALSE(proven("v0"));
    EXPECT_TRUE(proven("v1"));
    EXPECT_TRUE(proven("v5"));
    EXPECT_TRUE(proven("fresh"));
}

TEST_F(VaultProofs, ProveAtRecordsTheProjectsVaultAndEmptiesTheStatusCache) {
    const auto here = *hostfs::At::of(std::nullopt);
    companion_shows("app → Team-V (shared)");
    (void)cloud::status(root().string(), false);
    // The cache must hold something at this point, or finding it empty after the proof would show
    // nothing.
    ASSERT_GT(cloud::testing::cached_entries(), 0u);

    // The caller expects another vault than the project shows, so the answer is false and no proof
    // is recorded.
    EXPECT_FALSE(cloud::prove_at(here, project.string(), std::string("team-v2")));
    EXPECT_FALSE(proven("team-v"));
    EXPECT_TRUE(cloud::prove_at(here, project.string(), std::string(" TEAM-v ")));
    EXPECT_EQ(proven("team-v"), "https://cloud.example");
    EXPECT_EQ(cloud::testing::cached_entries(), 0u);

    // The same vault now proven for another cloud: the card shows it foreign,
    // and its proof is made under the foreign id.
    ASSERT_TRUE(confirm("team-v", "https://elsewhere.example"));
    // Without an expected name, whichever vault the project shows is proven.
    EXPECT_TRUE(cloud::prove_at(here, project.string(), std::nullopt));
    EXPECT_EQ(proven("team-v"), "https://cloud.example");

    companion_shows("app → Team-V (shared)", false);
    EXPECT_FALSE(cloud::prove_at(here, project.string(), std::nullopt));
    companion_shows("app");
    EXPECT_FALSE(cloud::prove_at(here, project.string(), std::nullopt));
}

TEST_F(VaultProofs, AProofThatCannotBeWrittenIsNoProof) {
    const auto here = *hostfs::At::of(std::nullopt);
    companion_shows("app → v (shared)");
    fs::create_directories(app_data().parent_path());
    // A plain file takes the place of the data folder, so the proof cannot be stored. The answer
    // must then be false, and no copy in memory may claim otherwise.
    test::write_file(app_data(), "a file where the data folder should be");
    EXPECT_FALSE(cloud::prove_at(here, project.string(), std::nullopt));
    EXPECT_FALSE(proven("v"));
}

}  // namespace
}  // namespace corvex::vault_cloud
