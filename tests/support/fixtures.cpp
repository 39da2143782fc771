/*
 * Gives each test a private folder tree and environment, and runs real commands in it.
 * TempHomeTest::SetUp() makes the tree and points the variables at it, TearDown() restores them
 * and removes the tree, and the destructor then looks for leftover processes and removes the tree
 * once more. A derived fixture that overrides SetUp() or TearDown() must call the base version
 * too. sh() and GitRepo::git() report a failed command as a test failure and do not throw.
 */
#include "support/fixtures.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/off_main.hpp"
#include "support/leftovers.hpp"

namespace corvex::test {

using namespace std::chrono_literals;

TempDir::TempDir() {
    // mkdtemp() writes the final name over the X's in place, so it needs a writable string; the
    // pointer it returns points into that same string.
    std::string tmpl = (fs::temp_directory_path() / "corvex-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    m_path = made;
}

namespace {

void remove_tree(const fs::path& path) {
    // Errors go to `ec` because destructors call this, and an exception leaving a destructor ends
    // the process.
    std::error_code ec;
    // Folders a test made read-only must not leave debris behind.
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory() follows links, so links are left out: otherwise permissions() would
        // change a folder outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    // A path that is already gone is no error, which lets the fixture's destructor call this after
    // TearDown().
    fs::remove_all(path, ec);
}

}  // namespace

TempDir::~TempDir() { remove_tree(m_path); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    // The old value is copied because setenv() may invalidate the pointer. An unset variable
    // leaves m_old empty and is unset again later, while one set to "" gets "" back.
    if (const char* old = ::getenv(m_name.c_str())) m_old = old;
    if (value) ::setenv(m_name.c_str(), value->c_str(), 1); else ::unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (m_old) ::setenv(m_name.c_str(), m_old->c_str(), 1); else ::unsetenv(m_name.c_str());
}

void TempHomeTest::SetUp() {
    m_root = std::make_unique<TempDir>();
    m_tree = m_root->path().string();
    for (auto d : {home(), data_home(), config_home(), bin(), root() / "xdg-cache", root() / "xdg-state"})
        fs::create_directories(d);
    const char* path = ::getenv("PATH");
    // The fake folder comes first, so a fake "git" in it hides the real one, while programs
    // without a fake are still found.
    std::string new_path = bin().string() + ":" + (path ? path : "/usr/bin:/bin");
    m_env.push_back(std::make_unique<ScopedEnv>("HOME", home().string()));
    m_env.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", data_home().string()));
    m_env.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", config_home().string()));
    m_env.push_back(std::make_unique<ScopedEnv>("XDG_CACHE_HOME", (root() / "xdg-cache").string()));
    m_env.push_back(std::make_unique<ScopedEnv>("XDG_STATE_HOME", (root() / "xdg-state").string()));
    m_env.push_back(std::make_unique<ScopedEnv>("PATH", new_path));
    m_env.push_back(std::make_unique<ScopedEnv>("SHELL", "/bin/sh"));
}

// Variables are restored before the tree goes, so HOME does not name a removed folder. After the
// reset root() has nothing to return, so derived code must not use it or the paths built on it.
void TempHomeTest::TearDown() {
    while (!m_env.empty()) m_env.pop_back();
    m_root.reset();
}

// Checked here, after the derived fixture's members (children, servers) are gone.
TempHomeTest::~TempHomeTest() {
    // Every test ends what it starts: a process still running with this
    // test's tree in its environment is a fault of the test (or of the code).
    const auto left = end_left_behind(m_tree, 5s);
    // EXPECT_TRUE is used below because the ASSERT macros return from the function, which a
    // destructor does not allow.
    std::string names;
    for (const auto& p : left) names += "\n  " + std::to_string(p.pid) + ": " + p.command;
    EXPECT_TRUE(left.empty()) << "processes left running by this test (now ended):" << names;
    // The tree went at TearDown, before the derived fixture's members: what
    // they wrote as they went (state saved on the way out) or what a process
    // just ended wrote goes now.
    if (!m_tree.empty()) remove_tree(m_tree);
}

fs::path TempHomeTest::fake_program(const std::string& name, const std::string& script) {
    fs::path p = bin() / name;
    write_file(p, script);
    // The given permissions replace those the file was created with: 0700 + 0040 + 0010 = 0750.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return p;
}

void write_file(const fs::path& path, const std::string& content) {
    // A bare file name has an empty parent, which create_directories() would reject.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    // A failed open also leaves the stream in a failed state, so this one check covers it.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the setuid, setgid and sticky bits: 0100644 becomes
    // 0644. After a failed lstat() the zeroed struct gives 0.
    return st.st_mode & 07777;
}

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, with no error raised.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

static std::string trim_end(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string sh(const std::string& script, const fs::path& cwd) {
    process::Command c("/bin/sh", {"-c", script});
    c.cwd = cwd;
    auto r = off_main::output_within(std::move(c), std::chrono::seconds(60));
    if (!r) {
        ADD_FAILURE() << "sh failed to run: " << r.error().message;
        return {};
    }
    // A script that ran but failed still returns what it printed; only one that could not be run
    // gives an empty string.
    if (!r->status.success()) ADD_FAILURE() << "sh `" << script << "` failed: " << r->err;
    return trim_end(r->out);
}

GitRepo::GitRepo(const fs::path& dir, const std::string& branch) : m_dir(dir) {
    fs::create_directories(dir);
    // init comes first because the config calls write to the repository's own file. Naming the
    // branch keeps the machine's default out of it, and turning signing off overrides a global
    // setting that would need a key.
    git({"init", "-q", "-b", branch});
    git({"config", "user.email", "test@example.invalid"});
    git({"config", "user.name", "Corvex Test"});
    git({"config", "commit.gpgsign", "false"});
}

std::string GitRepo::git(const std::vector<std::string>& args) const {
    process::Command c("git", args);
    c.cwd = m_dir;
    // Without this git could ask for credentials on the terminal and wait there until the time
    // limit.
    c.set_env("GIT_TERMINAL_PROMPT", "0");
    auto r = off_main::output_within(std::move(c), std::chrono::seconds(60));
    if (!r) {
        ADD_FAILURE() << "git failed to run: " << r.error().message;
        return {};
    }
    if (!r->status.success()) ADD_FAILURE() << "git failed: " << r->err;
    return trim_end(r->out);
}

std::string GitRepo::commit_file(const std::string& rel, const std::string& content,
                                 const std::string& message) {
    write_file(m_dir / rel, content);
    git({"add", "--", rel});
    // Unchanged content leaves nothing to commit: git then fails the test, and the id returned is
    // that of the earlier HEAD.
    git({"commit", "-q", "-m", message});
    return git({"rev-parse", "HEAD"});
}

}  // namespace corvex::test
