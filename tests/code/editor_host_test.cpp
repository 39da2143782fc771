// The editor on a host, through a real ssh connection and the host file
// service, with the shared fake companion on the host's PATH: the gated read
// beside the file service's read, and saves with the host's probe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "code/read.hpp"
#include "code/save.hpp"
#include "code/tree.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "support/companion_host.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::code {
namespace {

namespace fs = std::filesystem;

// Every test starts with an empty src/app folder under the host's home. Remembered probes are
// dropped both before and after a test, because a probe result kept from one test would otherwise
// decide how the next one saves.
class EditorOnHost : public test::CompanionHostTest {
protected:
    void SetUp() override {
        CompanionHostTest::SetUp();
        testing::forget_probed_hosts();
        fs::create_directories(sshd->host_home() / "src");
        // canonical throws on a path that does not exist, so it resolves the home only, and
        // src/app is appended before that folder is made.
        folder = fs::canonical(sshd->host_home()) / "src/app";
        fs::create_directories(folder);
    }
    void TearDown() override {
        testing::forget_probed_hosts();
        CompanionHostTest::TearDown();
    }
    // Counts the logged command-line runs whose arguments begin with head; further arguments are
    // ignored. With no log yet, the count is 0.
    int runs_of(const std::vector<std::string>& head) const {
        int n = 0;
        if (!fs::exists(host("cor-vex.log"))) return 0;
        // The returned vector lives until the loop ends, so the string views into it stay valid.
        for (std::string_view line : text_lines(test::read_file(host("cor-vex.log")))) {
            const Json e = Json::parse(line);
            if (e["type"] != "cli") continue;
            const auto argv = e["argv"].get<std::vector<std::string>>();
            // The size is compared first, since std::equal would read past the end of a shorter
            // argv.
            n += argv.size() >= head.size() && std::equal(head.begin(), head.end(), argv.begin());
        }
        return n;
    }
    // Keeps only lines ended by a newline and drops empty ones: "a\n\nb" gives just "a". A record
    // still being written is thus never parsed.
    static std::vector<std::string> text_lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            if (nl > start) out.push_back(text.substr(start, nl - start));
        return out;
    }
    hostfs::At at() const { return *hostfs::At::of(sshd->alias()); }
    fs::path folder;
};

TEST_F(EditorOnHost, ReadsAsTheHostsCompanionShowsThem) {
    test::write_file(folder / "a.txt", "on the host\n");
    auto got = read(at(), folder.string(), "a.txt");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["text"], "on the host\n");
    EXPECT_EQ((*got)["via"], "cli");
    EXPECT_EQ((*got)["hash"], hash("on the host\n"));
    EXPECT_EQ(runs_of({"call", "ctx_read"}), 1);

    // The file itself is still there, so a plain read could succeed. The answer must be a refusal
    // with a note and no text, and it is still a successful result, not an error.
    fs::remove(sshd->host_bin() / "cor-vex");
    got = read(at(), folder.string(), "a.txt");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["refused"], true) << *got;
    EXPECT_EQ((*got)["note"], "Corvex on the host did not answer, so this file is not shown.");
    EXPECT_FALSE(got->contains("text"));
}

TEST_F(EditorOnHost, AMissingCompanionIsProbedAgainAndAGoodProbeIsKept) {
    test::write_file(folder / "a.txt", "v1\n");
    // 127 is the shell's status for a command that was not found.
    companion("exit 127");
    auto got = write(at(), folder.string(), "a.txt", "v2\n", hash("v1\n"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, kNoCorvex);
    EXPECT_EQ(test::read_file(folder / "a.txt"), "v1\n");

    // Nothing is forgotten between the two saves, so this one succeeds only if the failed probe
    // was not kept.
    companion(fake_command());
    got = write(at(), folder.string(), "a.txt", "v2\n", hash("v1\n"));
    ASSERT_TRUE(got) << got.error().message;
    // The time cannot be known beforehand, so it is copied from the answer; all other members are
    // fixed.
    EXPECT_EQ(got->dump(), Json({{"ok", true}, {"path", "a.txt"}, {"hash", hash("v2\n")},
                                 {"mtime_ms", (*got)["mtime_ms"]}, {"size", 3}, {"via", "corvex"}}).dump());
    EXPECT_EQ(test::read_file(folder / "a.txt"), "v2\n");
    got = write(at(), folder.string(), "b.txt", "new\n", "absent");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(test::read_file(folder / "b.txt"), "new\n");
    EXPECT_EQ(runs_of({"client", "--help"}), 1) << "a good probe is kept for the host";
    EXPECT_EQ(runs_of({"client", "fs-write"}), 2);
}

TEST_F(EditorOnHost, TheTreeComesFromTheHostsGitOrItsListing) {
    test::GitRepo repo(folder);
    repo.commit_file("src/kept.rs", "");
    repo.commit_file("src/deleted.rs", "");
    // Git's index still names the deleted file and does not yet name new.txt, so the right list
    // needs more than the tracked names.
    fs::remove(folder / "src/deleted.rs");
    test::write_file(folder / "new.txt", "");
    auto got = tree(at(), folder.string());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(), R"({"files":["new.txt","src/kept.rs"],"truncated":false,"source":"git"})")
        << "both of git's listings answered through the host";

    // This folder lies beside the repository, not in it, so the listing is walked instead. The
    // walk leaves out node_modules and the link.
    const fs::path plain = fs::canonical(sshd->host_home()) / "src/plain";
    test::write_file(plain / "a.txt", "");
    test::write_file(plain / "sub/b.txt", "");
    test::write_file(plain / "node_modules/m.js", "");
    fs::create_symlink(plain / "a.txt", plain / "link.txt");
    got = tree(at(), plain.string());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->dump(), R"({"files":["a.txt","sub/b.txt"],"truncated":false,"source":"walk"})");
}

}  // namespace
}  // namespace corvex::code
