// Host setup on this computer: targets, the safe replacement of the
// person's ssh files, ssh -G readings, the local key, the alias block.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "remote_setup/alias_block.hpp"
#include "remote_setup/files.hpp"
#include "remote_setup/host_keys.hpp"
#include "remote_setup/local_key.hpp"
#include "remote_setup/target.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::remote_setup {
namespace {

namespace fs = std::filesystem;

TEST(SetupTargets, TypedTextsAndTheirSentences) {
    const std::string port = "The port must be a number from 1 to 65535.";
    const std::string user = "The user name has characters ssh does not accept.";
    const std::string alias = "Type an alias from ~/.ssh/config or user@host (optionally :port).";
    // A row with a value in want must parse to exactly that Target; a row without one must fail
    // with exactly the sentence in error.
    struct Row {
        std::string text;
        std::optional<Target> want;
        std::string error;
    };
    const Row rows[] = {
        {"  alice@build-1:2222 ", Target{"alice@build-1", 2222, "alice", "build-1"}, ""},
        {"ssh://alice@box:22", Target{"alice@box", 22, "alice", "box"}, ""},
        {"ssh://ssh://box", Target{"box", std::nullopt, std::nullopt, "box"}, ""},
        {"box:+22", Target{"box", 22, std::nullopt, "box"}, ""},
        {std::string(32, 'u') + "@b", Target{std::string(32, 'u') + "@b", std::nullopt, std::string(32, 'u'), "b"}, ""},
        {"box:", std::nullopt, port}, {"box:0", std::nullopt, port}, {"box:65536", std::nullopt, port},
        {"box:ssh", std::nullopt, port}, {"user@host:22:33", std::nullopt, alias}, {"fe80::abcd", std::nullopt, port},
        {"[::1]:22", std::nullopt, alias}, {"@box", std::nullopt, user}, {"-u@box", std::nullopt, user},
        {"a b@box", std::nullopt, user}, {std::string(33, 'u') + "@b", std::nullopt, user},
        {"user@@box", std::nullopt, alias}, {"-oProxyCommand=x", std::nullopt, alias}, {".box", std::nullopt, alias},
        {"box/", std::nullopt, alias}, {std::string(129, 'h'), std::nullopt, alias},
        {std::string(30, 'u') + "@" + std::string(100, 'h'), std::nullopt, alias},
    };
    // The ASSERT in each branch ends the test when a row has the wrong kind of outcome, because
    // the value and the error may each be read only when present.
    for (const auto& r : rows) {
        auto got = parse_target(r.text);
        if (r.want) {
            ASSERT_TRUE(got) << r.text << ": " << got.error();
            EXPECT_EQ(*got, *r.want) << r.text;
        } else {
            ASSERT_FALSE(got) << r.text;
            EXPECT_EQ(got.error(), r.error) << r.text;
        }
    }
    // host_ok has a wider limit of its own: 253 characters pass here, while parse_target already
    // refuses a bare host of 129.
    EXPECT_TRUE(host_ok(std::string(253, 'a')));
    EXPECT_FALSE(host_ok(std::string(254, 'a')));
    EXPECT_FALSE(host_ok(""));
    // An absent port or user is written as null; its key is not left out.
    EXPECT_EQ(parse_target("box")->to_json().dump(), R"({"dest":"box","port":null,"user":null,"host":"box"})");
}

class SetupFiles : public test::TempHomeTest {};

TEST_F(SetupFiles, ExpandAndParseG) {
    // Only a leading ~/ is replaced by the home directory. A lone ~ and the ~user form come back
    // unchanged.
    EXPECT_EQ(expand("~/.ssh/id_ed25519"), home().string() + "/.ssh/id_ed25519");
    EXPECT_EQ(expand("~"), "~");
    EXPECT_EQ(expand("~user/x"), "~user/x");
    // One reading covers several rules: carriage returns are dropped, a repeated hostname takes
    // the last value, identity files add up in order, an out-of-range port such as 70000 becomes
    // 22, and an unknown key is skipped.
    const Resolved r = parse_g("hostname Box\r\nuser u\r\nport 70000\nidentityfile ~/.ssh/a\nidentityfile /k\n"
                               "forwardagent yes\nhostname box2\nother x\n");
    EXPECT_EQ(r.hostname, "box2");
    EXPECT_EQ(r.user, "u");
    EXPECT_EQ(r.port, 22);
    EXPECT_EQ(r.identity_files, (std::vector<std::string>{home().string() + "/.ssh/a", "/k"}));
    EXPECT_TRUE(r.forward_agent);
    EXPECT_EQ(parse_g("port +2222\n").port, 2222);
}

TEST_F(SetupFiles, WritesKeepTheModeTheLinkAndABackup) {
    const fs::path real = root() / "real-config";
    test::write_file(real, "old\n");
    ::chmod(real.c_str(), 0640);
    fs::create_directories(home() / ".ssh");
    fs::create_symlink(real, home() / ".ssh/config");
    // The link is resolved before writing, so write_atomic gets the path behind it. Replacing the
    // file at the link's own path would turn the link into a plain file.
    const fs::path target = real_file(home() / ".ssh/config");
    EXPECT_EQ(target, real);
    // The result has two layers: the outer one tells whether the write succeeded, the inner one
    // holds the backup's path, or nothing if no file was there before.
    auto first = write_atomic(target, "new\n", true);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    auto second = write_atomic(target, "newer\n", true);
    ASSERT_TRUE(second && *second);
    EXPECT_TRUE((*second)->string().ends_with("-2") || (*second)->filename() != (*first)->filename());
    // Read after the second write on purpose. Had that write reused the first backup's name, this
    // file would now hold "new".
    EXPECT_EQ(test::read_file(**first), "old\n");
    EXPECT_EQ(test::mode_of(**first), 0640u) << "the backup keeps the mode";
    EXPECT_TRUE(fs::is_symlink(home() / ".ssh/config"));
    EXPECT_EQ(test::read_file(real), "newer\n");
    EXPECT_EQ(test::mode_of(real), 0640u) << "the mode survives the replacement";
    // A new file is private whatever the umask.
    const mode_t old_mask = ::umask(0);
    auto fresh = write_atomic(root() / "fresh", "x", true);
    ::umask(old_mask);
    // The umask belongs to the whole process, so it is put back before this ASSERT can leave the
    // test.
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(*fresh) << "no backup of a file that was not there";
    // With a umask of 0 no bits are masked off, so 0600 has to come from the writer itself.
    EXPECT_EQ(test::mode_of(root() / "fresh"), 0600u);
    // No temporary is left behind.
    for (const auto& e : fs::directory_iterator(root())) EXPECT_FALSE(e.path().filename().string().starts_with(".real-config"));
}

TEST_F(SetupFiles, TwoAppendsAtOnceBothLandAndNonUtf8IsLeftAlone) {
    const fs::path file = home() / ".ssh/known_hosts";
    fs::create_directories(file.parent_path());
    // The text has no newline at its end, so the append that comes first must close this line
    // before adding its own.
    test::write_file(file, "first");
    std::vector<std::thread> threads;
    // An append that wrote back a stale reading would drop lines added in the meantime. The order
    // of the eight lines is left open; only their presence is checked.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { EXPECT_EQ(append_line(file, "line" + std::to_string(i)), std::nullopt); });
    }
    for (auto& t : threads) t.join();
    const std::string text = test::read_file(file);
    EXPECT_TRUE(text.starts_with("first\n"));
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(text.contains("line" + std::to_string(i) + "\n")) << text;
    test::write_file(file, "bad \xff bytes\n");
    // append_line reports the other way round from the calls above: nullopt means success and a
    // text is the reason for refusing. The byte 0xff never occurs in valid UTF-8.
    auto refused = append_line(file, "x");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, file.string() + " is not UTF-8 text, so the app leaves it alone.");
    EXPECT_EQ(test::read_file(file), "bad \xff bytes\n");
}

TEST_F(SetupFiles, TheLocalKey) {
    auto first = create_key();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->path, (home() / ".ssh/id_ed25519").string());
    EXPECT_TRUE(first->made);
    EXPECT_TRUE(first->public_key.starts_with("ssh-ed25519 "));
    EXPECT_TRUE(first->public_key.ends_with(" (Corvex)"));
    EXPECT_TRUE(first->fingerprint.starts_with("SHA256:"));
    EXPECT_EQ(test::mode_of(home() / ".ssh"), 0700u);
    // The plain name is taken now, so the second call makes a key under the app's own name. The
    // third call finds that one and returns it with made false, so repeated calls do not pile up
    // keys.
    auto second = create_key();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->path, (home() / ".ssh/id_ed25519_corvex").string()) << "the person's key is never touched";
    EXPECT_TRUE(second->made);
    auto third = create_key();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->path, second->path);
    EXPECT_FALSE(third->made);

    // Repeated .pub endings are cut off, so this names the same key as the full path without any
    // ending.
    auto pub = public_key("~/.ssh/id_ed25519.pub.pub");
    ASSERT_TRUE(pub) << pub.error();
    EXPECT_EQ(pub->to_json(), public_key((home() / ".ssh/id_ed25519").string())->to_json());
    EXPECT_EQ(public_key(root().string() + "/x").error(), "Only keys in ~/.ssh.");
    // This path would lead back into ~/.ssh, yet it is refused: the .. is not resolved in its
    // favour.
    EXPECT_EQ(public_key("~/.ssh/../.ssh/id_ed25519").error(), "Only keys in ~/.ssh.");
    // A private file alone is not enough, since the public half is looked for in the .pub file
    // beside it.
    test::write_file(home() / ".ssh/lonely", "private");
    EXPECT_EQ(public_key("~/.ssh/lonely").error(), (home() / ".ssh/lonely.pub").string() + " is not there.");
}

TEST_F(SetupFiles, AliasLinesTable) {
    // Port 22 gets no Port line, and without a key both IdentityFile and IdentitiesOnly are left
    // out.
    EXPECT_EQ(*alias_lines("b1", "host.example", "u", 22, std::nullopt),
              "# Added by Corvex\nHost b1\n    HostName host.example\n    User u\n    ServerAliveInterval 15\n");
    // A key path under the home directory is written back in its ~ form.
    EXPECT_EQ(*alias_lines("b1", "h", "u", 2222, (home() / ".ssh/k").string()),
              "# Added by Corvex\nHost b1\n    HostName h\n    User u\n    Port 2222\n    IdentityFile ~/.ssh/k\n"
              "    IdentitiesOnly yes\n    ServerAliveInterval 15\n");
    const std::string bad_alias = "The alias may hold letters, digits, dots, dashes and underscores.";
    for (const std::string& a : {std::string(129, 'a'), std::string("-a"), std::string("a@b"), std::string("a b")}) {
        EXPECT_EQ(alias_lines(a, "h", "u", 22, std::nullopt).error(), bad_alias) << a;
    }
    EXPECT_TRUE(alias_lines(std::string(128, 'a'), "h", "u", 22, std::nullopt));
    EXPECT_EQ(alias_lines("a", "h", std::string(33, 'u'), 22, std::nullopt).error(), "Host, user or port is not usable.");
    EXPECT_EQ(alias_lines("a", "h", "u", 0, std::nullopt).error(), "Host, user or port is not usable.");
    EXPECT_EQ(alias_lines("a", "h", "u", 22, "/k ey").error(), "The key path has spaces.");
    // A tab counts as a space here.
    EXPECT_EQ(alias_lines("a", "h", "u", 22, "/k\tey").error(), "The key path has spaces.");
}

class SetupAlias : public test::SshdTest {};

TEST_F(SetupAlias, AWrittenAliasIsProvedOrUndone) {
    const fs::path config = home() / ".ssh/config";
    // The missing newline matters: the block must start on a line of its own, after one blank
    // line.
    test::write_file(config, "# mine");
    ::chmod(config.c_str(), 0640);
    auto ok = alias_write("b1", "127.0.0.1", sshd->user(), sshd->port(), std::nullopt);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "b1");
    EXPECT_TRUE(test::read_file(config).starts_with("# mine\n\n# Added by Corvex\nHost b1\n"));
    EXPECT_EQ(test::mode_of(config), 0640u);
    // The name alone decides. The other values differ from the first call's, and the alias is
    // still refused.
    EXPECT_EQ(alias_write("b1", "h", "u", 22, std::nullopt).error(), "\u201cb1\u201d is already an alias in ~/.ssh/config.");

    // An earlier Host * that sets another user: undone, the file as it was.
    const std::string before = "Host *\n    User someone-else\n";
    test::write_file(config, before);
    // For each option ssh keeps the first value it finds, so the User under Host * beats the one
    // in a block appended below it. The alias would log in as the wrong user, so the write is
    // taken back.
    auto undone = alias_write("b2", "127.0.0.1", sshd->user(), sshd->port(), std::nullopt);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error(), "An earlier Host * or Match in ~/.ssh/config overrides the new alias: User comes out as "
                              "someone-else (not " + sshd->user() + "). Nothing was kept (~/.ssh/config is as it "
                              "was). Put the lines at the top of the file yourself, or connect with user@host.");
    EXPECT_EQ(test::read_file(config), before);

    // A config that is not UTF-8 is refused and left alone.
    test::write_file(config, "Host x\xff\n");
    auto refused = alias_write("b3", "127.0.0.1", sshd->user(), sshd->port(), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(test::read_file(config), "Host x\xff\n");
}

TEST_F(SetupAlias, TwoWritesAtOnceAreBothKept) {
    const fs::path config = home() / ".ssh/config";
    test::write_file(config, "");
    // Both calls change the same file. If one wrote or restored an outdated copy, the other's
    // block would vanish, so both must succeed and both blocks must be there after the joins.
    std::thread a([&] { EXPECT_TRUE(alias_write("c1", "127.0.0.1", sshd->user(), sshd->port(), std::nullopt)); });
    std::thread b([&] { EXPECT_TRUE(alias_write("c2", "127.0.0.1", sshd->user(), sshd->port(), std::nullopt)); });
    a.join();
    b.join();
    const std::string text = test::read_file(config);
    EXPECT_TRUE(text.contains("Host c1\n")) << text;
    EXPECT_TRUE(text.contains("Host c2\n")) << text;
}

}  // namespace
}  // namespace corvex::remote_setup
