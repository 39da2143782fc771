// Where the Landing host's status file is, from the host's own configuration.
#include "landing/status_file.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace corvex::landing {
namespace {

namespace fs = std::filesystem;

// The function answers with no path unless the configuration is a regular, readable UTF-8 file.
// Each step puts a different obstacle at that same path, so the one before must be removed first.
TEST(LandingStatusFile, NoConfigurationMeansNoLandingHost) {
    test::TempDir data;
    // A status file in the default state folder does not make a Landing host.
    test::write_file(data.path() / "queue/state/status.json", "{}");
    EXPECT_EQ(local_status_file(data.path(), fs::path("/home/p")), std::nullopt);
    // Neither does a configuration that is a folder, a link or not UTF-8.
    fs::create_directories(data.path() / "queue/etc/corvex-host.toml");
    EXPECT_EQ(local_status_file(data.path(), fs::path("/home/p")), std::nullopt);
    fs::remove(data.path() / "queue/etc/corvex-host.toml");
    test::write_file(data.path() / "elsewhere.toml", "state_dir = \"/s\"\n");
    // The link's target is a valid configuration, so the link itself is the reason for having no
    // path.
    fs::create_symlink(data.path() / "elsewhere.toml", data.path() / "queue/etc/corvex-host.toml");
    EXPECT_EQ(local_status_file(data.path(), fs::path("/home/p")), std::nullopt);
    fs::remove(data.path() / "queue/etc/corvex-host.toml");
    // The state_dir line is fine and the bad byte sits in a comment; the file is still refused as
    // a whole.
    test::write_file(data.path() / "queue/etc/corvex-host.toml", "state_dir = \"/s\"\n# \xff\n");
    EXPECT_EQ(local_status_file(data.path(), fs::path("/home/p")), std::nullopt);
}

// Once the file is accepted, its content can no longer take the host away. Broken TOML, a number,
// a blank text or a key inside a table all lead to the default state folder. With ~ the path
// starts at the home folder, and without a home it becomes relative. Other relative paths start at
// the etc folder, not at queue.
TEST(LandingStatusFile, TheStateFolderFollowsStateDir) {
    test::TempDir data;
    const fs::path queue = data.path() / "queue";
    const fs::path etc = queue / "etc";
    const fs::path home = "/home/p";
    const struct {
        const char* toml;
        std::optional<fs::path> home;
        fs::path want;
    } rows[] = {
        {"", home, queue / "state/status.json"},
        {"not = [toml", home, queue / "state/status.json"},
        {"state_dir = 7\n", home, queue / "state/status.json"},
        {"state_dir = \" \\t\\u3000\"\n", home, queue / "state/status.json"},
        {"[table]\nstate_dir = \"/nested\"\n", home, queue / "state/status.json"},
        {"state_dir = \"~\"\n", home, home / "status.json"},
        {"state_dir = \" ~ \"\n", std::nullopt, fs::path("status.json")},
        {"state_dir = \"~/landing/state\"\n", home, home / "landing/state/status.json"},
        {"state_dir = \"~\\\\win\"\n", home, home / "win/status.json"},
        {"state_dir = \"/var/lib/landing\"\n", home, fs::path("/var/lib/landing/status.json")},
        {"state_dir = \"../state2\"\n", home, etc / "../state2/status.json"},
        {"state_dir = \"~other/x\"\n", home, etc / "~other/x/status.json"},
    };
    for (const auto& r : rows) {
        test::write_file(etc / "corvex-host.toml", r.toml);
        // Paths are compared part by part without resolving \"..\", so the expected
        // \"etc/../state2\" also shows that the function leaves it as written. \"~other\" is an
        // ordinary folder name, not another user's home.
        EXPECT_EQ(local_status_file(data.path(), r.home), std::optional<fs::path>(r.want)) << r.toml;
    }
}

}  // namespace
}  // namespace corvex::landing
