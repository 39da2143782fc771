// The git key block written into a host's ~/.ssh/config, over the loopback sshd.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "remote_setup/git_access.hpp"
#include "support/sshd.hpp"

namespace corvex::remote_setup {
namespace {

namespace fs = std::filesystem;

const std::string kBlock =
    "# Added by Corvex: the key git uses on this host without prompts\nHost git.example\n"
    "    IdentityFile ~/.ssh/id_ed25519_corvex";

class HostGitConfig : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        ssh_dir = sshd->host_home() / ".ssh";
        fs::create_directories(ssh_dir);
        fs::permissions(ssh_dir, fs::perms::owner_all, fs::perm_options::replace);
        config = ssh_dir / "config";
        // OpenSSH reads the passwd home's ~/.ssh, not $HOME: the host's own
        // `ssh -G` check must read the host home's file, as it would on a host.
        test::write_file(sshd->host_bin() / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n");
        fs::permissions(sshd->host_bin() / "ssh", fs::perms::owner_all, fs::perm_options::replace);
        victim = sshd->host_home() / "victim";
        test::write_file(victim, "not ours\n");
        fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }

    unsigned mode(const fs::path& p) const {
        struct stat st{};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    // Names under ~/.ssh holding ".cloud-tmp-": temporaries left behind.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(ssh_dir)) {
            const auto n = e.path().filename().string();
            if (n.find(".cloud-tmp-") != std::string::npos) out.push_back(n);
        }
        return out;
    }
    // What sits at "config.cloud-tmp" before the write.
    void plant(const std::string& kind) {
        const fs::path at = ssh_dir / "config.cloud-tmp";
        if (kind == "link") fs::create_symlink(victim, at);
        if (kind == "file") test::write_file(at, "leftover\n");
    }
    void planted_untouched(const std::string& kind) {
        const fs::path at = ssh_dir / "config.cloud-tmp";
        if (kind == "link") {
            ASSERT_TRUE(fs::is_symlink(at));
            EXPECT_EQ(fs::read_symlink(at), victim);
        }
        if (kind == "file") {
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
            EXPECT_EQ(test::read_file(at), "leftover\n");
        }
        EXPECT_EQ(test::read_file(victim), "not ours\n");
        EXPECT_EQ(mode(victim), 0600u);
    }

    fs::path ssh_dir;
    fs::path config;
    fs::path victim;
};

TEST_F(HostGitConfig, AnExistingFileKeepsItsModeAndNoFixedTemporaryIsFollowed) {
    for (const std::string kind : {"none", "file", "link"}) {
        SCOPED_TRACE(kind);
        fs::remove(ssh_dir / "config.cloud-tmp");
        for (const auto& e : fs::directory_iterator(ssh_dir)) {
            if (e.path().filename().string().starts_with("config.cloud-bak-")) fs::remove(e.path());
        }
        test::write_file(config, "Host other.example\n    User someone");
        fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                        fs::perm_options::replace);
        plant(kind);

        EXPECT_EQ(git_config_write(sshd->alias(), {"git.example"}), std::nullopt);

        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(config)));
        EXPECT_EQ(test::read_file(config), "Host other.example\n    User someone\n" + kBlock + "\n");
        EXPECT_EQ(mode(config), 0640u);
        planted_untouched(kind);
        std::vector<std::string> backups;
        for (const auto& e : fs::directory_iterator(ssh_dir)) {
            if (e.path().filename().string().starts_with("config.cloud-bak-")) backups.push_back(e.path());
        }
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(test::read_file(backups[0]), "Host other.example\n    User someone");
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
}

TEST_F(HostGitConfig, ANewFileIsPrivate) {
    plant("link");
    EXPECT_EQ(git_config_write(sshd->alias(), {"git.example"}), std::nullopt);
    EXPECT_EQ(test::read_file(config), kBlock + "\n");
    EXPECT_EQ(mode(config), 0600u);
    planted_untouched("link");
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// The host's check of the written file fails (here: an option its ssh does
// not know, so `ssh -G` reads nothing): the old file comes back as it was.
TEST_F(HostGitConfig, AFailedCheckPutsTheOldFileBackWithItsMode) {
    const std::string old = "Host git.example\n    NoSuchOption yes\n";
    test::write_file(config, old);
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    plant("link");

    EXPECT_EQ(git_config_write(sshd->alias(), {"git.example"}),
              "An earlier block of the host's ~/.ssh/config overrides the key for git.example; nothing was kept.");

    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(config)));
    EXPECT_EQ(test::read_file(config), old);
    EXPECT_EQ(mode(config), 0640u);
    planted_untouched("link");
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvex::remote_setup
