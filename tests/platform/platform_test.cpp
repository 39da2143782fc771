/*
 * Tests the platform layer from folders and executable search up to shells, quoting, whole command
 * lines and detached starts. Rules for Windows are checked on Linux by passing the extension rule,
 * the environment or the shell path as arguments, while the Linux behaviour runs against temporary
 * folders, small fake scripts and real shells. The later sections build on the earlier ones:
 * quoting goes into the agent lines, and those go into the argument lists. Expected command lines
 * are spelled out in full, and several POSIX ones are also run, so that both the text and its
 * effect are pinned.
 */
#include "platform/platform.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <map>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "platform/off_main.hpp"
#include "support/fixtures.hpp"

namespace corvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using platform::Argv;
using platform::Shell;
using platform::ShellKind;
using platform::Syntax;

// The returned lookup owns the map through its capture, so it stays valid after this function
// returns and does not read the real environment. A name that is missing gives nullopt, while a
// name mapped to "" gives an empty string; the XDG_CONFIG_HOME cases depend on that difference.
platform::EnvLookup lookup_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Asks the password database by user id and does not look at HOME, which makes it an independent
// source for the expected fallback. An account without an entry or a folder gives "", so a caller
// has to rule that out before comparing.
std::string passwd_home() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

// Works out the expected fallback for login_shell: the account's own shell counts only when it is
// absolute and runnable. An entry with an empty shell field therefore gives /bin/sh.
std::string passwd_shell_or_sh() {
    const passwd* pw = ::getpwuid(::getuid());
    std::string shell = pw && pw->pw_shell ? pw->pw_shell : "";
    if (!shell.empty() && shell.front() == '/' && platform::runnable(shell)) return shell;
    return "/bin/sh";
}

// The mode is set after the write and replaces whatever the file had, so the umask has no
// influence: kExec ends as 0700 and kNoExec as 0600. The default content is a script that
// succeeds, so the file can really be started.
void make_file(const fs::path& p, fs::perms perms, const std::string& content = "#!/bin/sh\nexit 0\n") {
    test::write_file(p, content);
    fs::permissions(p, perms);
}

constexpr auto kExec = fs::perms::owner_all;
// Lacks only the execute bit, so a search that merely asks whether the file exists or can be read
// would accept it and fail the tests.
constexpr auto kNoExec = fs::perms::owner_read | fs::perms::owner_write;

// Runs an argument list and gives its output; fails the test when it cannot run.
off_main::Output run(const Argv& argv, std::map<std::string, std::string> env = {}) {
    // The first element is the program and the rest are its arguments, so argv must hold at least
    // one element.
    process::Command c(argv.front(), Argv(argv.begin() + 1, argv.end()));
    for (auto& [k, v] : env) c.set_env(k, v);
    // An interactive shell must not reach for a terminal.
    c.group = process::Group::NewSession;
    auto r = off_main::output_within(std::move(c), 20s);
    if (!r) {
        // ADD_FAILURE records the failure and carries on; a fatal assertion cannot be used in a
        // function that returns a value. The caller then gets a default Output.
        ADD_FAILURE() << r.error().message;
        return {};
    }
    return *r;
}

// EVP_DecodeBlock turns every four characters into three bytes and counts padding as zero bytes,
// so the padding has to be cut off afterwards. Four characters ending in "==" give n = 3, and with
// pad = 2 one real byte is left. The buffer is as long as the text, which is more than the three
// quarters that are written.
std::string base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                              reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // A negative count means malformed input. The marker text then shows up as a plain mismatch in
    // the calling test.
    if (n < 0) return "<invalid base64>";
    size_t pad = 0;
    if (text.ends_with("==")) pad = 2; else if (text.ends_with("=")) pad = 1;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// ---------------------------------------------------------------------------
// Home and data folders

class Folders : public test::TempHomeTest {};

TEST_F(Folders, HomeIsTheAbsoluteHomeVariable) {
    // Inside the fixture the unqualified home() is the temporary folder the test expects, not the
    // function under test. The path, the raw and the text form must all agree on it.
    EXPECT_EQ(platform::home(), home());
    EXPECT_EQ(platform::home_var_os(), home());
    auto text = platform::home_var();
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, home().string());
}

TEST_F(Folders, UnusableHomeVariableFallsBackToThePasswordDatabase) {
    // Without this check an account with no home folder would let the loop compare empty values
    // with each other.
    ASSERT_FALSE(passwd_home().empty());
    // The last value is absolute but contains the byte FF, which cannot occur in UTF-8, so an
    // absolute path alone is not enough to be taken.
    const std::optional<std::string> values[] = {std::nullopt, ""s, "relative/home"s, "/bad\xFFhome"s};
    for (const auto& value : values) {
        test::ScopedEnv env("HOME", value);
        EXPECT_EQ(platform::home(), fs::path(passwd_home())) << value.value_or("<unset>");
        EXPECT_EQ(platform::home_var().value_or("<error>"), passwd_home());
    }
}

// The injected lookup tests the rule for the variable alone, with no fallback to the password
// database. USERPROFILE is ignored here, although cli_config_dirs does accept it in place of HOME.
TEST(HomeFrom, TakesOnlyAnAbsoluteNonEmptyHome) {
    EXPECT_EQ(platform::home_from(lookup_of({{"HOME", "/h"}})), "/h");
    EXPECT_EQ(platform::home_from(lookup_of({{"HOME", ""}})), std::nullopt);
    EXPECT_EQ(platform::home_from(lookup_of({{"HOME", "rel"}})), std::nullopt);
    EXPECT_EQ(platform::home_from(lookup_of({{"USERPROFILE", "/w"}})), std::nullopt);
    EXPECT_EQ(platform::home_from(lookup_of({})), std::nullopt);
}

TEST_F(Folders, DataFolderFollowsAnAbsoluteXdgDataHomeOnly) {
    // Built from the fixture's home, so a value that is refused must lead back there. A relative
    // value taken as it stands would instead depend on the current folder of the process.
    const fs::path under_home = home() / ".local/share/com.corvex.workspace";
    struct Case {
        std::optional<std::string> xdg;
        fs::path expected;
    };
    const Case cases[] = {
        {data_home().string(), app_data()},
        {"relative/data", under_home},
        {"", under_home},
        {std::nullopt, under_home},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(platform::app_data_dir(), c.expected) << c.xdg.value_or("<unset>");
    }
}

TEST_F(Folders, EnsureDataDirCreatesPrivateFoldersWhateverTheUmask) {
    const fs::path nested = root() / "deep" / "data";
    test::ScopedEnv env("XDG_DATA_HOME", nested.string());
    // With a umask of 0 nothing is masked off, so a folder made with the usual mode 0777 would
    // really be open to everyone. The old value is put back before the first assertion can leave
    // the test, because the umask belongs to the whole process.
    const mode_t old = ::umask(0);
    auto made = platform::ensure_data_dir();
    ::umask(old);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, nested / "com.corvex.workspace");
    // The parents are checked as well, since protecting only the last folder would leave "deep"
    // and "data" open. The mask 07777 drops the file type and keeps the permission bits together
    // with setuid, setgid and sticky.
    for (const auto& p : {nested / "com.corvex.workspace", nested, root() / "deep"}) {
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
    // A second call keeps what the folder holds, and makes a folder that was
    // opened to others (as a web view creating it first would) ours alone again.
    test::write_file(*made / "keep", "x");
    fs::permissions(*made, fs::perms(0755), fs::perm_options::replace);
    auto again = platform::ensure_data_dir();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(test::read_file(*made / "keep"), "x");
    EXPECT_EQ(test::mode_of(*made), 0700u);
}

TEST_F(Folders, EnsureDataDirRefusesAFileInItsPlace) {
    // The path exists but is a file, so a check for mere existence would take it for the data
    // folder. The number 20 in the message is ENOTDIR on Linux.
    test::write_file(app_data(), "not a folder");
    auto made = platform::ensure_data_dir();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message,
              "Could not create the data folder " + app_data().string() + " (errno 20: Not a directory).");
}

TEST(CliConfigDirs, CandidatesInOrder) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<fs::path> expected;
    };
    // An XDG_CONFIG_HOME that is set but empty still adds a candidate, the relative "tea", while
    // an empty APPDATA adds none. An empty HOME gives way to USERPROFILE, and with neither of them
    // the last two candidates become relative. The pair under the home folder comes last, with
    // Library ahead of .config.
    const Case cases[] = {
        {{{"HOME", "/h"}}, {"/h/Library/Application Support/tea", "/h/.config/tea"}},
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
         {"tea", "/h/Library/Application Support/tea", "/h/.config/tea"}},
        {{{"XDG_CONFIG_HOME", "/x"}, {"APPDATA", "/ad"}, {"HOME", "/h"}},
         {"/x/tea", "/ad/tea", "/h/Library/Application Support/tea", "/h/.config/tea"}},
        {{{"APPDATA", ""}, {"HOME", ""}, {"USERPROFILE", "/u"}},
         {"/u/Library/Application Support/tea", "/u/.config/tea"}},
        {{}, {"Library/Application Support/tea", ".config/tea"}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::cli_config_dirs(lookup_of(c.env), "tea"), c.expected);
}

TEST(AbsoluteText, WindowsAndPosixRules) {
    struct Case {
        std::string_view text;
        bool windows;
        bool any;
    };
    const Case cases[] = {
        {"C:/x", true, true},      {"c:\\x", true, true},     {"z:\\", true, true},
        {"\\\\?\\C:\\x", true, true}, {"\\\\?\\", true, true},
        {"C:", false, false},      {"C:x", false, false},     {"\\\\server\\share", false, false},
        {"1:/x", false, false},    {"/usr", false, true},     {"/", false, true},
        {"", false, false},        {"rel/x", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::windows_abs(c.text), c.windows) << c.text;
        EXPECT_EQ(platform::abs_text(c.text), c.any) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Finding executables

TEST(ExeCandidates, WindowsRule) {
    using V = std::vector<std::string>;
    // Entries are trimmed and put in lower case, and those that are empty, lack the dot or consist
    // of it alone are dropped: ".EXE; .PY ;;x;." leaves .exe and .py. When nothing is left, the
    // four defaults apply. A name that already ends in a listed extension, compared without regard
    // to case, is the only candidate and keeps its spelling. Repeated entries are not merged, so
    // ".A;.a" gives x.a twice.
    const auto W = platform::ExtRule::Windows;
    EXPECT_EQ(platform::exe_candidates("git", W, std::nullopt), (V{"git.com", "git.exe", "git.bat", "git.cmd"}));
    EXPECT_EQ(platform::exe_candidates("git", W, ".EXE; .PY ;;x;."), (V{"git.exe", "git.py"}));
    EXPECT_EQ(platform::exe_candidates("git", W, ""), (V{"git.com", "git.exe", "git.bat", "git.cmd"}));
    EXPECT_EQ(platform::exe_candidates("git", W, ";;;"), (V{"git.com", "git.exe", "git.bat", "git.cmd"}));
    EXPECT_EQ(platform::exe_candidates("Tool.EXE", W, std::nullopt), (V{"Tool.EXE"}));
    EXPECT_EQ(platform::exe_candidates("run.Py", W, ".py;.exe"), (V{"run.Py"}));
    EXPECT_EQ(platform::exe_candidates("a.exe", W, ".EXE;.exe"), (V{"a.exe"}));
    EXPECT_EQ(platform::exe_candidates("x", W, ".A;.a"), (V{"x.a", "x.a"}));
}

TEST(ExeCandidates, RuleOffGivesTheNameAlone) {
    // The extension list is passed on purpose and must have no effect while the rule is off.
    EXPECT_EQ(platform::exe_candidates("git", platform::ExtRule::Off, ".EXE"), std::vector<std::string>{"git"});
    EXPECT_EQ(platform::kPlatformExtRule, platform::ExtRule::Off);
}

TEST(Pathext, UnsetEmptyAndSet) {
    {
        test::ScopedEnv env("PATHEXT", std::nullopt);
        EXPECT_EQ(platform::pathext_var(), std::nullopt);
    }
    {
        // Empty stays distinct from unset here, even though exe_candidates falls back to the same
        // defaults for both.
        test::ScopedEnv env("PATHEXT", "");
        EXPECT_EQ(platform::pathext_var(), "");
    }
    {
        // One invalid byte makes the whole value count as unset; the readable part ".EXE" is not
        // salvaged.
        test::ScopedEnv env("PATHEXT", ".EXE\xFF");
        EXPECT_EQ(platform::pathext_var(), std::nullopt);
    }
}

TEST(PathLists, SplitRules) {
    using P = std::vector<fs::path>;
    // Two separators make three entries, so empty ones are kept in the middle and at the end, and
    // an empty text is one empty entry. In the Windows form double quotes protect a semicolon and
    // are then removed: "C:\b;c" in quotes is a single folder.
    EXPECT_EQ(platform::split_path_list("/a::/b"), (P{"/a", "", "/b"}));
    EXPECT_EQ(platform::split_path_list(""), (P{""}));
    EXPECT_EQ(platform::split_path_list("/a:"), (P{"/a", ""}));
    EXPECT_EQ(platform::split_windows_path_list("C:\\a;\"C:\\b;c\";;D:\\d"), (P{"C:\\a", "C:\\b;c", "", "D:\\d"}));
    EXPECT_EQ(platform::split_windows_path_list(""), (P{""}));
}

TEST(PathLists, AbsoluteFoldersKeepTheirOrderAndDropTheRest) {
    using P = std::vector<fs::path>;
    // Dropping covers relative entries, empty ones and "./x", but the second "/b" stays, because
    // duplicates are not merged. A leading tilde is not expanded and so counts as relative.
    EXPECT_EQ(platform::absolute_path_folders("/b:rel:/a::./x:/b"), (P{"/b", "/a", "/b"}));
    EXPECT_EQ(platform::absolute_path_folders(""), P{});
    EXPECT_EQ(platform::absolute_path_folders("bin:~/bin"), P{});
}

TEST(FindExeIn, FoldersAreTheOuterLoopAndAnEmptyEntryIsTheCurrentFolder) {
    std::vector<fs::path> tried;
    // The predicate records each path it is asked about, which makes the order visible: both
    // extensions are tried in "/a" before the next folder. The empty entry gives the bare
    // "git.exe" and "git.cmd", and the search stops at the latter, so "/b" is never asked about.
    auto found = platform::find_exe_in({"/a", "", "/b"}, "git", platform::ExtRule::Windows, ".exe;.cmd",
                                       [&](const fs::path& p) {
                                           tried.push_back(p);
                                           return p == "git.cmd";
                                       });
    EXPECT_EQ(found, fs::path("git.cmd"));
    EXPECT_EQ(tried, (std::vector<fs::path>{"/a/git.exe", "/a/git.cmd", "git.exe", "git.cmd"}));
}

// Two folders, d1 and d2, stand for an earlier and a later entry of a search path. Their
// initialisers use dir, so dir has to stay declared before them.
class ExeSearch : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path d1 = dir / "d1";
    fs::path d2 = dir / "d2";
    void SetUp() override {
        fs::create_directories(d1);
        fs::create_directories(d2);
    }
};

TEST_F(ExeSearch, ExeFormIsPreferredOverAnEarlierWrapper) {
    make_file(d1 / "node.cmd", kExec);
    make_file(d2 / "node.exe", kExec);
    const auto W = platform::ExtRule::Windows;
    // The plain search finishes d1 before it looks at d2 and so meets the wrapper first. The
    // preferring search looks for "node.exe" in all the folders before it tries other extensions,
    // and so gets past that wrapper.
    EXPECT_EQ(platform::find_exe_in({d1, d2}, "node", W, std::nullopt, platform::runnable), d1 / "node.cmd");
    EXPECT_EQ(platform::find_exe_prefer_exe_in({d1, d2}, "node", W, std::nullopt), d2 / "node.exe");
    // Off, no file is named exactly "node".
    EXPECT_EQ(platform::find_exe_prefer_exe_in({d1, d2}, "node", platform::ExtRule::Off, std::nullopt),
              std::nullopt);
    // A name that ends in .exe is found by the ordinary search after the doubled form misses.
    EXPECT_EQ(platform::find_exe_prefer_exe_in({d1, d2}, "node.exe", W, std::nullopt), d2 / "node.exe");
}

TEST_F(ExeSearch, OnlyExecutableRegularFilesAreFound) {
    make_file(d1 / "tool", kNoExec);
    make_file(d2 / "tool", kExec);
    // Folders normally carry execute bits, so a check of the permissions alone would accept this
    // one. Only the test for a regular file keeps it out.
    fs::create_directories(d1 / "dirtool");
    make_file(d2 / "dirtool", kNoExec);
    // The link's target decides whether it can run, but the result is the link's own path and not
    // the path it points to.
    fs::create_symlink(d2 / "tool", d1 / "linked");

    EXPECT_EQ(platform::find_exe_in({d1, d2}, "tool", platform::kPlatformExtRule, std::nullopt,
                                    platform::runnable),
              d2 / "tool");
    EXPECT_EQ(platform::find_exe_prefer_exe({d1, d2}, "tool"), d2 / "tool");
    EXPECT_EQ(platform::find_exe_prefer_exe({d1}, "tool"), std::nullopt);
    EXPECT_EQ(platform::find_exe_prefer_exe({d1, d2}, "dirtool"), std::nullopt);
    EXPECT_EQ(platform::find_exe_prefer_exe({d1}, "linked"), d1 / "linked");
    EXPECT_EQ(platform::find_exe_prefer_exe({d1, d2}, "missing"), std::nullopt);
}

// A path that fails the check does not start a search: d1's copy lacks the execute bit, and the
// working copy in d2 is not offered in its place.
TEST_F(ExeSearch, GivenPathIsCheckedAsIs) {
    make_file(d1 / "tool", kNoExec);
    make_file(d2 / "tool", kExec);
    EXPECT_EQ(platform::find_exe_at_path((d2 / "tool").string()), d2 / "tool");
    EXPECT_EQ(platform::find_exe_at_path((d1 / "tool").string()), std::nullopt);
    EXPECT_EQ(platform::find_exe_at_path((d1 / "absent").string()), std::nullopt);
}

TEST_F(ExeSearch, FirstRunnableWalksTheFoldersInOrder) {
    make_file(d1 / "tool", kNoExec);
    make_file(d2 / "tool", kExec);
    fs::path d3 = dir / "d3";
    fs::create_directories(d3);
    make_file(d3 / "tool", kExec);
    // The copy in d1 is passed over, and d3 shows that the first match wins and not the last.
    // Swapping d2 and d3 below changes the answer, so it is the order of the list that counts.
    EXPECT_EQ(platform::first_runnable({d1, d2, d3}, "tool"), d2 / "tool");
    EXPECT_EQ(platform::first_runnable({d3, d2}, "tool"), d3 / "tool");
    EXPECT_EQ(platform::first_runnable({d1}, "tool"), std::nullopt);
    EXPECT_EQ(platform::first_runnable({}, "tool"), std::nullopt);
}

TEST_F(ExeSearch, OnPathTakesTheRawPath) {
    make_file(d1 / "tool", kNoExec);
    make_file(d2 / "tool", kExec);
    {
        // No default folder list takes the place of an unset PATH, so nothing is found.
        test::ScopedEnv path("PATH", std::nullopt);
        EXPECT_EQ(platform::on_path("tool"), std::nullopt);
    }
    {
        test::ScopedEnv path("PATH", d1.string() + ":" + d2.string());
        EXPECT_EQ(platform::on_path("tool"), d2 / "tool");
        EXPECT_EQ(platform::on_path("missing"), std::nullopt);
    }
    {
        // A folder whose name is not valid UTF-8 is searched all the same.
        fs::path odd = dir / "odd\xFF";
        fs::create_directories(odd);
        make_file(odd / "tool", kExec);
        test::ScopedEnv path("PATH", odd.string());
        EXPECT_EQ(platform::on_path("tool"), odd / "tool");
    }
}

TEST(FirstPython, FirstAcceptedLauncherIsCopied) {
    const std::vector<platform::Launcher> list = {{"py", {"-3"}}, {"python", {}}, {"python3", {}}};
    std::vector<std::string> asked;
    // The callback notes each launcher it is asked about. "python3" must be missing from that
    // note, since asking stops at the first one accepted; "py" is asked first and refused.
    auto found = platform::first_python(list, [&](const platform::Launcher& l) {
        asked.push_back(l.program);
        return l.program != "py";
    });
    EXPECT_EQ(found, (platform::Launcher{"python", {}}));
    EXPECT_EQ(asked, (std::vector<std::string>{"py", "python"}));
    EXPECT_EQ(platform::first_python(list, [](const platform::Launcher&) { return false; }), std::nullopt);
}

// The launcher is kept per process; ctest runs each of these in a process of its own.
class Python3 : public test::TempHomeTest {};

TEST_F(Python3, NoneWhenNothingRunsPython3AndProbedOnlyOnce) {
    // The fake adds one line for each run and then refuses, so the file counts the probes. Only
    // "python" exists in the search path, which makes one line the full cost of a round. Two calls
    // that still leave one line show that the negative answer is remembered too.
    const fs::path count = root() / "count";
    fake_program("python", "#!/bin/sh\necho probe >> '" + count.string() + "'\nexit 1\n");
    test::ScopedEnv path("PATH", bin().string());
    EXPECT_EQ(platform::python3(), std::nullopt);
    EXPECT_EQ(platform::python3(), std::nullopt);
    EXPECT_EQ(test::read_file(count), "probe\n");
}

TEST_F(Python3, ProbeAsksForVersionThree) {
    // The script writes its arguments with a bar after each, so a wrongly split or joined argument
    // would be visible in the file. Its exit status is that of its last test, which is zero only
    // for the exact program text.
    const fs::path seen = root() / "seen";
    // Accepts only the exact probe it is meant to receive.
    fake_program("py", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + seen.string() +
                           "'\n[ \"$1\" = -3 ] && [ \"$2\" = -c ] || exit 1\n"
                           "[ \"$3\" = 'import sys; sys.exit(0 if sys.version_info[0] == 3 else 1)' ]\n");
    test::ScopedEnv path("PATH", bin().string());
    EXPECT_EQ(platform::python3(), (platform::Launcher{"py", {"-3"}}));
    EXPECT_EQ(test::read_file(seen), "-3|-c|import sys; sys.exit(0 if sys.version_info[0] == 3 else 1)|");
}

// ---------------------------------------------------------------------------
// Shells

class LoginShell : public test::TempHomeTest {};

TEST_F(LoginShell, ShellVariableWhenAbsoluteAndRunnable) {
    make_file(root() / "noexec-shell", kNoExec);
    {
        test::ScopedEnv env("SHELL", "/bin/bash");
        EXPECT_EQ(platform::login_shell(), "/bin/bash");
    }
    // Each value fails in its own way: unset, empty, relative, absent, a folder, and a file
    // without the execute bit.
    const std::optional<std::string> unusable[] = {std::nullopt, ""s, "bash"s, "/no/such/shell"s, "/tmp"s,
                                                   (root() / "noexec-shell").string()};
    for (const auto& value : unusable) {
        test::ScopedEnv env("SHELL", value);
        EXPECT_EQ(platform::login_shell(), passwd_shell_or_sh()) << value.value_or("<unset>");
    }
}

TEST(ShellKindAndName, ClassifiedByFileName) {
    struct Case {
        std::string path;
        ShellKind kind;
        std::string name;
    };
    // The file name is what follows the last slash or backslash. The kind ignores case and an .exe
    // ending, but the general name only loses a lower-case ending, so "BASH.EXE" is of kind Bash
    // and keeps its full name. The whole file name has to match: powershell_ise is not PowerShell.
    // Unknown programs, and even an empty path, count as Posix.
    const Case cases[] = {
        {"C:\\Program Files\\PowerShell\\7\\PWSH.EXE", ShellKind::PowerShell, "PowerShell 7"},
        {"/opt/microsoft/powershell/7/pwsh", ShellKind::PowerShell, "PowerShell 7"},
        {"powershell.exe", ShellKind::PowerShell, "Windows PowerShell"},
        {"C:\\Windows\\System32\\cmd.exe", ShellKind::Cmd, "Command Prompt"},
        {"C:/Windows/System32/WSL.EXE", ShellKind::Wsl, "WSL"},
        {"/bin/sh", ShellKind::Posix, "sh"},
        {"/bin/dash", ShellKind::Posix, "dash"},
        {"/usr/bin/zsh", ShellKind::Zsh, "zsh"},
        {"/usr/bin/fish", ShellKind::Fish, "fish"},
        {"/bin/bash", ShellKind::Bash, "bash"},
        {"C:\\Git\\bin\\bash.exe", ShellKind::Bash, "bash"},
        {"C:\\Git\\bin\\BASH.EXE", ShellKind::Bash, "BASH.EXE"},
        {"C:\\x\\powershell_ise.exe", ShellKind::Posix, "powershell_ise"},
        {".exe", ShellKind::Posix, ""},
        {"", ShellKind::Posix, ""},
        {"nu", ShellKind::Posix, "nu"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::shell_kind(c.path), c.kind) << c.path;
        // The path goes into both id and path unchanged, with its case and slashes, because shells
        // are later looked up by the exact id.
        Shell s = Shell::at(c.path);
        EXPECT_EQ(s.id, c.path);
        EXPECT_EQ(s.path, c.path);
        EXPECT_EQ(s.kind, c.kind) << c.path;
        EXPECT_EQ(s.name, c.name) << c.path;
        EXPECT_FALSE(s.distro);
    }
}

TEST(ShellKindAndName, PosixFamilyIsTheFirstFourKinds) {
    for (auto k : {ShellKind::Zsh, ShellKind::Bash, ShellKind::Fish, ShellKind::Posix})
        EXPECT_TRUE(platform::posix_family(k)) << platform::to_string(k);
    for (auto k : {ShellKind::PowerShell, ShellKind::Cmd, ShellKind::Wsl})
        EXPECT_FALSE(platform::posix_family(k)) << platform::to_string(k);
}

TEST(ShellJson, KeysInOrderAndDistroOnlyWhenPresent) {
    // Comparing the dumped text makes the key order part of the check, and shows that an absent
    // distro is left out and not written as null.
    EXPECT_EQ(Shell::at("/bin/sh").to_json().dump(),
              R"({"id":"/bin/sh","path":"/bin/sh","kind":"posix","name":"sh"})");
    // Distributions share one wsl.exe, so the path cannot tell them apart; the id is formed from
    // the distribution's name instead.
    Shell w = Shell::wsl("C:\\Windows\\System32\\wsl.exe", "Ubuntu");
    // The raw string needs its own delimiter j, because the text contains a closing bracket
    // followed by a quote, which would end a plain raw string.
    EXPECT_EQ(w.to_json().dump(),
              R"j({"id":"wsl:Ubuntu","path":"C:\\Windows\\System32\\wsl.exe","kind":"wsl","name":"Ubuntu (WSL)","distro":"Ubuntu"})j");
}

TEST(EtcShells, ParsesAbsolutePathsSkippingCommentsAndBlanks) {
    // Covers a carriage return at the end of a line, a comment after a tab, a relative path and a
    // last line without a newline. The tmux entry is kept at this step; leaving out programs that
    // are no shells happens later, in shells_listed_in.
    const std::string text = "# /etc/shells: valid login shells\n/bin/sh\n\n   /bin/bash  \r\n"
                             "\t# indented comment\nrelative/sh\n/usr/bin/tmux";
    EXPECT_EQ(platform::parse_etc_shells(text), (std::vector<std::string>{"/bin/sh", "/bin/bash", "/usr/bin/tmux"}));
    EXPECT_TRUE(platform::parse_etc_shells("").empty());
}

TEST(ShellList, LoginFirstThenUniqueByRealPathAndByKindAndName) {
    // Takes the place of the file system by giving the real path behind each path. A path that is
    // not in the table, such as /usr/bin/zsh, counts as unusable.
    const std::map<std::string, std::string> real = {
        {"/bin/bash", "/usr/bin/bash"},        {"/usr/bin/bash", "/usr/bin/bash"},
        {"/bin/sh", "/usr/bin/dash"},          {"/usr/bin/sh", "/usr/bin/dash"},
        {"/bin/dash", "/usr/bin/dash"},        {"/usr/local/bin/bash", "/usr/local/bin/bash"},
        {"/usr/bin/fish", "/usr/bin/fish"},
    };
    auto probe = [&](const std::string& p) -> std::optional<std::string> {
        auto it = real.find(p);
        if (it == real.end()) return std::nullopt;
        return it->second;
    };
    const std::vector<std::string> listed = {"/bin/sh",      "/usr/bin/sh",         "/bin/bash",
                                             "/usr/bin/bash", "/bin/dash",          "/usr/bin/zsh",
                                             "/usr/local/bin/bash", "/usr/bin/fish"};
    std::vector<std::string> ids;
    for (const auto& s : platform::shell_list("/bin/bash", listed, probe)) ids.push_back(s.id);
    // Both /bin/bash and /usr/bin/bash resolve to the login shell already listed. /usr/bin/sh and
    // /bin/dash share their real path with /bin/sh and are dropped too. /usr/local/bin/bash is a
    // different file, but its kind and name repeat those of the first entry. zsh does not resolve,
    // which leaves three.
    EXPECT_EQ(ids, (std::vector<std::string>{"/bin/bash", "/bin/sh", "/usr/bin/fish"}));

    // A login shell that cannot be resolved still leads the list.
    ids.clear();
    for (const auto& s : platform::shell_list("/gone/zsh", {"/bin/bash"}, probe)) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"/gone/zsh", "/bin/bash"}));
}

class Shells : public test::TempHomeTest {};

TEST_F(Shells, ThisComputersListStartsWithTheLoginShellAndHasNoDuplicates) {
    auto list = platform::shells();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), Shell::at("/bin/sh"));
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_TRUE(platform::runnable(list[i].path)) << list[i].path;
        for (size_t j = i + 1; j < list.size(); ++j) {
            EXPECT_FALSE(list[i].kind == list[j].kind && list[i].name == list[j].name) << list[j].id;
            // Comparing canonical paths catches two entries that reach one file through links, as
            // happens where /bin is a link to /usr/bin.
            EXPECT_NE(fs::canonical(list[i].path), fs::canonical(list[j].path)) << list[j].id;
        }
    }
}

TEST_F(Shells, ProgramsThatAreNoShellsAreNotOffered) {
    test::ScopedEnv env("SHELL", "/bin/sh");
    // Runnable stand-ins, so that only their names keep them out; the link's
    // own name looks harmless, its target's does not.
    const auto tmux = fake_program("tmux", "#!/bin/sh\n");
    const auto screen = fake_program("screen", "#!/bin/sh\n");
    const auto git_shell = fake_program("git-shell", "#!/bin/sh\n");
    fs::create_symlink(tmux, bin() / "terminal");
    // Of the seven programs listed, only /bin/sh and /bin/bash may remain. The /usr/bin/tmux line
    // has to stay out whether or not that program is installed on the machine.
    test::write_file(root() / "shells", "# /etc/shells: valid login shells\n/bin/sh\n" + tmux.string() + "\n" +
                                            screen.string() + "\n/bin/bash\n" + git_shell.string() + "\n" +
                                            (bin() / "terminal").string() + "\n/usr/bin/tmux\n");
    std::vector<std::string> ids;
    for (const auto& s : platform::shells_listed_in(root() / "shells")) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"/bin/sh", "/bin/bash"}));
    // This check goes by the file name alone, with or without a folder, so the programs need not
    // exist. "tmux-wrapper" below passes because the whole name must match, not its beginning.
    for (const char* name : {"tmux", "/usr/bin/screen", "byobu", "git-shell"})
        EXPECT_FALSE(platform::offered_as_shell(name)) << name;
    for (const char* name : {"/bin/bash", "/usr/bin/zsh", "/usr/bin/fish", "/bin/rbash", "tmux-wrapper"})
        EXPECT_TRUE(platform::offered_as_shell(name)) << name;
}

TEST_F(Shells, ResolveByIdOrLoginShell) {
    test::ScopedEnv env("SHELL", "/bin/bash");
    // No id and an empty id both mean the login shell. The default Shell turns an unexpected error
    // into an ordinary mismatch.
    EXPECT_EQ(platform::resolve_shell(std::nullopt).value_or(Shell{}), Shell::at("/bin/bash"));
    EXPECT_EQ(platform::resolve_shell(""s).value_or(Shell{}), Shell::at("/bin/bash"));
    EXPECT_EQ(platform::resolve_shell("/bin/bash"s).value_or(Shell{}), Shell::at("/bin/bash"));
    // An unknown id is an error and does not quietly fall back to the login shell.
    auto gone = platform::resolve_shell("/no/such/shell"s);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "The shell /no/such/shell isn't on this computer (any more). Pick another one.");
    // Ids match byte for byte.
    EXPECT_FALSE(platform::resolve_shell("/BIN/BASH"s));
}

TEST_F(Shells, PlatformInfoCommand) {
    // Going through the full registration also proves that the command can be reached under its
    // name. The handler has to answer with an empty argument object and with null for the last two
    // parameters of the call.
    command::Registry registry;
    app::register_all_commands(registry);
    const command::Handler* handler = registry.find("platform_info");
    ASSERT_NE(handler, nullptr);
    command::Call call("platform_info", Json::object(), nullptr, nullptr);
    auto answer = (*handler)(call);
    ASSERT_TRUE(answer) << answer.error().message;
    // The keys are collected in the order in which the answer holds them, so a change of order
    // fails the test as well.
    std::vector<std::string> keys;
    for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"os", "arch", "fileManager", "shell", "shells", "keychain"}));
    // The kernel's own machine name is an independent source for the expected "arch".
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ((*answer)["os"], "linux");
    EXPECT_EQ((*answer)["arch"], u.machine);
    EXPECT_EQ((*answer)["fileManager"], "Files");
    EXPECT_EQ((*answer)["shell"], Shell::at("/bin/sh").to_json());
    ASSERT_TRUE((*answer)["shells"].is_array());
    ASSERT_FALSE((*answer)["shells"].empty());
    EXPECT_EQ((*answer)["shells"][0], (*answer)["shell"]);
    EXPECT_EQ((*answer)["keychain"], true);
}

// ---------------------------------------------------------------------------
// Quoting

TEST(Quoting, PosixAlwaysSingleQuotes) {
    // Inside single quotes a POSIX shell treats nothing as special except the closing quote. An
    // apostrophe therefore ends the quoted part, is added with a backslash, and a new part begins:
    // it's becomes 'it', \' and 's' in a row. Plain words are quoted too, so no list of harmless
    // characters is needed.
    const Syntax posix = Syntax::Posix;
    EXPECT_EQ(posix.quote(""), "''");
    EXPECT_EQ(posix.quote("plain"), "'plain'");
    EXPECT_EQ(posix.quote("it's"), "'it'\\''s'");
    EXPECT_EQ(posix.quote("$HOME `id` \"x\""), "'$HOME `id` \"x\"'");
}

TEST(Quoting, PosixSurvivesARealShell) {
    const std::string nasty = "it's a \"test\" $HOME `id` \\ \n*; end '' ";
    // printf %s adds no newline, so the output must equal the input to the byte, including the
    // line break and the final space. An expanded $HOME or an executed `id` would show up at once.
    auto out = run({"/bin/sh", "-c", "printf %s " + Syntax(Syntax::Posix).quote(nasty)});
    EXPECT_EQ(out.out, nasty);
}

TEST(Quoting, PowerShellUsesTheWindowsArgumentRule) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"abc", "abc"},
        {"C:\\dir\\file", "C:\\dir\\file"},
        {"$x`y", "$x`y"},
        {"a b", "\"a b\""},
        {"a b\\", "\"a b\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"tab\there", "\"tab\there\""},
        {"v\vt", "\"v\vt\""},
        {"C:\\a b\\c\\", "\"C:\\a b\\c\\\\\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Syntax(Syntax::PowerShell).quote(c.in), c.out) << c.in;
}

TEST(Quoting, SyntaxOfAProgram) {
    EXPECT_EQ(Syntax::of("pwsh.exe"), Syntax::PowerShell);
    EXPECT_EQ(Syntax::of("C:\\Windows\\powershell.exe"), Syntax::PowerShell);
    // There are two syntaxes only, so cmd and wsl come out as Posix here, although shell_kind
    // gives each a kind of its own.
    EXPECT_EQ(Syntax::of("cmd.exe"), Syntax::Posix);
    EXPECT_EQ(Syntax::of("wsl.exe"), Syntax::Posix);
    EXPECT_EQ(Syntax::of("/bin/bash"), Syntax::Posix);
}

TEST(Quoting, PowerShellLiteral) {
    EXPECT_EQ(platform::ps_literal(""), "''");
    EXPECT_EQ(platform::ps_literal("it's"), "'it''s'");
    // PowerShell also accepts the typographic single quotes U+2018 to U+201B as string delimiters.
    // Each has to be doubled like the plain apostrophe, or it would end the literal early.
    EXPECT_EQ(platform::ps_literal("it\u2019s"), "'it\u2019\u2019s'");
    EXPECT_EQ(platform::ps_literal("\u2018\u201A\u201B"), "'\u2018\u2018\u201A\u201A\u201B\u201B'");
    EXPECT_EQ(platform::ps_literal("line\nbreak \"q\" $v"), "'line\nbreak \"q\" $v'");
    // Neighbours of the typographic quotes stay single.
    EXPECT_EQ(platform::ps_literal("\u2017\u201C\u20AC"), "'\u2017\u201C\u20AC'");
}

// ---------------------------------------------------------------------------
// Command lines

TEST(CommandLines, ShellArgvByKind) {
    // The command stays a single argument for each kind and is not split into words. For wsl.exe
    // it is handed to sh inside the distribution, and the POSIX shells start as interactive login
    // shells, so that the user's start-up files apply.
    EXPECT_EQ(platform::shell_argv("pwsh.exe", "ls"), (Argv{"pwsh.exe", "-NoLogo", "-Command", "ls"}));
    EXPECT_EQ(platform::shell_argv("C:\\Windows\\cmd.exe", "dir"),
              (Argv{"C:\\Windows\\cmd.exe", "/D", "/C", "dir"}));
    EXPECT_EQ(platform::shell_argv("C:\\Windows\\System32\\wsl.exe", "ls"),
              (Argv{"C:\\Windows\\System32\\wsl.exe", "-e", "sh", "-lc", "ls"}));
    EXPECT_EQ(platform::shell_argv("/bin/bash", "ls"), (Argv{"/bin/bash", "-l", "-i", "-c", "ls"}));
    EXPECT_EQ(platform::shell_argv("/usr/bin/fish", "ls"), (Argv{"/usr/bin/fish", "-l", "-i", "-c", "ls"}));
}

TEST(CommandLines, TerminalArgvByKind) {
    Shell wsl_default = Shell::at("wsl.exe");
    // Only WSL gets the folder on its command line, with an empty one replaced by "~". For the
    // other kinds the folder does not appear in the arguments at all.
    EXPECT_EQ(platform::terminal_argv(wsl_default, ""), (Argv{"wsl.exe", "--cd", "~"}));
    EXPECT_EQ(platform::terminal_argv(Shell::wsl("wsl.exe", "Ubuntu"), "/home/me"),
              (Argv{"wsl.exe", "-d", "Ubuntu", "--cd", "/home/me"}));
    EXPECT_EQ(platform::terminal_argv(Shell::at("cmd.exe"), "C:\\x"), (Argv{"cmd.exe"}));
    EXPECT_EQ(platform::terminal_argv(Shell::at("pwsh.exe"), "C:\\x"), (Argv{"pwsh.exe", "-NoLogo"}));
    EXPECT_EQ(platform::terminal_argv(Shell::at("/bin/zsh"), "/x"), (Argv{"/bin/zsh", "-l"}));
}

TEST(CommandLines, PowerShellAgentLine) {
    platform::AgentLaunch l{.syntax = Syntax::PowerShell, .assign = {}, .moved = {}, .command = "claude",
                            .shell = "pwsh.exe"};
    // With nothing to assign or move there is nothing to clean up, so the command stands without
    // the try block.
    EXPECT_EQ(platform::agent_line(l), "claude");

    l.assign = {{"A", "v"}};
    EXPECT_EQ(platform::agent_line(l),
              "try {\n$env:A='v'; claude\n} finally { Remove-Item Env:A -ErrorAction Ignore }");

    // In PowerShell $env: changes the whole session and not just one command, so the finally block
    // has to remove the names again, even after a failure. NEW is filled from CUR before CUR is
    // removed; the other way round the value would be lost. The clean-up lists the assigned names
    // first, then each moved pair.
    l.assign = {{"A", "it's"}, {"B", "x"}};
    l.moved = {{"NEW", "CUR"}};
    EXPECT_EQ(platform::agent_line(l),
              "try {\n$env:A='it''s'; $env:B='x'; $env:NEW=$env:CUR; Remove-Item Env:CUR; claude\n"
              "} finally { Remove-Item Env:A, Env:B, Env:NEW, Env:CUR -ErrorAction Ignore }");

    l.assign.clear();
    EXPECT_EQ(platform::agent_line(l),
              "try {\n$env:NEW=$env:CUR; Remove-Item Env:CUR; claude\n"
              "} finally { Remove-Item Env:NEW, Env:CUR -ErrorAction Ignore }");
}

TEST(CommandLines, PosixAgentLine) {
    platform::AgentLaunch l{.syntax = Syntax::Posix, .assign = {}, .moved = {}, .command = "claude",
                            .shell = "/bin/bash"};
    // The trailing exec replaces the finished command's shell with a login shell, so the terminal
    // stays usable after the agent ends.
    EXPECT_EQ(platform::agent_line(l), "claude; exec '/bin/bash' -l");

    l.assign = {{"A", "it's"}};
    EXPECT_EQ(platform::agent_line(l), "A='it'\\''s' claude; exec '/bin/bash' -l");

    l.assign = {{"A", "v"}};
    // Assignments in front of a command apply to that command and are processed from left to
    // right. Both copies, N1="$C1" and N2="$C2", must therefore come before C1= and C2=, which
    // empty the old names. Those prefixes do not last beyond the command, so the unset afterwards
    // keeps C1 and C2 from the login shell.
    l.moved = {{"N1", "C1"}, {"N2", "C2"}};
    EXPECT_EQ(platform::agent_line(l),
              "A='v' N1=\"$C1\" N2=\"$C2\" C1= C2= claude; unset C1 C2; exec '/bin/bash' -l");
}

class AgentRun : public test::TempHomeTest {};

TEST_F(AgentRun, PosixAgentLineRunsInBashAndHandsOverToALoginShell) {
    // Stands in for the shell the line ends in: shows what is left afterwards.
    fs::path after = fake_program("after-shell", "#!/bin/sh\nprintf '|after %s:%s' \"$1\" \"${CUR-unset}\"\n");
    platform::AgentLaunch l{.syntax = Syntax::Posix,
                            .assign = {{"A", "it's $HOME"}},
                            .moved = {{"NEW", "CUR"}},
                            .command = "/bin/sh -c 'printf \"%s|%s|%s\" \"$A\" \"$NEW\" \"${CUR-unset}\"'",
                            .shell = after.string()};
    auto out = run(platform::agent_argv("/bin/bash", platform::agent_line(l)), {{"CUR", "moved value"}});
    // While the agent runs, CUR is set but empty, and ${CUR-unset} replaces only a variable that
    // is unset, hence nothing after the second bar. After the unset the same expression prints
    // "unset". The "-l" is the first argument given to the following shell, and $HOME stays
    // literal because its value was quoted.
    EXPECT_EQ(out.out, "it's $HOME|moved value||after -l:unset");
}

TEST_F(AgentRun, HeadlessLineBecomesTheAgentInBashAndSh) {
    for (std::string shell : {"/bin/bash", "/bin/sh"}) {
        platform::AgentLaunch l{.syntax = Syntax::Posix,
                                .assign = {{"A", "it's $HOME"}},
                                .moved = {{"NEW", "CUR"}},
                                .command = "/bin/sh -c 'printf \"%s|%s|%s|%s\" \"$A\" \"$NEW\" \"${CUR-unset}\" $$'",
                                .shell = shell};
        Argv argv = platform::headless_argv(l);
        // A fatal check, because the lines below index up to argv[3].
        ASSERT_EQ(argv.size(), 4u);
        EXPECT_EQ(argv[1], "-l");
        EXPECT_EQ(argv[2], "-c");
        // The line ends with the agent itself: exec replaces the shell, so no unset or login shell
        // could follow. CUR is for that reason only emptied.
        EXPECT_EQ(argv[3], "A='it'\\''s $HOME' NEW=\"$CUR\" CUR= exec " + l.command);

        process::Command c(argv[0], Argv(argv.begin() + 1, argv.end()));
        c.set_env("CUR", "moved value");
        c.out = process::Stdio::pipe();
        auto child = process::Child::start(std::move(c));
        ASSERT_TRUE(child) << child.error().message;
        const pid_t pid = child->pid();
        std::string text;
        char buf[256];
        // Reads until end of file, and before the wait, because a child that fills the pipe while
        // nobody reads would block and never exit. Each read appends just the n bytes it received.
        for (ssize_t n; (n = ::read(child->stdout_fd().get(), buf, sizeof buf)) > 0;) text.append(buf, n);
        ASSERT_TRUE(child->wait());
        // "exec": the agent is the shell's own process, not a child of it.
        EXPECT_EQ(text, "it's $HOME|moved value||" + std::to_string(pid)) << shell;
    }
}

TEST(CommandLines, HeadlessArgvOfOtherShells) {
    platform::AgentLaunch wsl{.syntax = Syntax::Posix, .assign = {{"A", "1"}}, .moved = {}, .command = "claude -p",
                              .shell = "wsl.exe"};
    EXPECT_EQ(platform::headless_argv(wsl), (Argv{"wsl.exe", "-e", "sh", "-lc", "A='1' exec claude -p"}));

    platform::AgentLaunch ps{.syntax = Syntax::PowerShell, .assign = {{"A", "1"}}, .moved = {}, .command = "claude",
                             .shell = "pwsh.exe"};
    Argv argv = platform::headless_argv(ps);
    // A fatal check, since the slice and argv[4] below need all five elements.
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(Argv(argv.begin(), argv.begin() + 4),
              (Argv{"pwsh.exe", "-NoLogo", "-NonInteractive", "-EncodedCommand"}));
    // The decoded text is UTF-16 in little-endian order, so each ASCII character is followed by a
    // zero byte. The s suffix keeps the full length; an ordinary literal would be cut at its first
    // zero. In '\0001 the escape takes three octal digits at most, which leaves the 1 as a
    // character of its own.
    EXPECT_EQ(base64_decode(argv[4]),
              "t\0r\0y\0 \0{\0\n\0$\0e\0n\0v\0:\0A\0=\0'\0001\0'\0;\0 \0c\0l\0a\0u\0d\0e\0\n\0}\0 \0f\0i\0n\0a\0l\0l\0y\0 \0{\0 \0"
              "R\0e\0m\0o\0v\0e\0-\0I\0t\0e\0m\0 \0E\0n\0v\0:\0A\0 \0-\0E\0r\0r\0o\0r\0A\0c\0t\0i\0o\0n\0 \0I\0g\0n\0o\0r\0e\0 \0}\0"s);
}

TEST(CommandLines, AgentArgvEncodesForPowerShellOnly) {
    // The three letters of "dir" make six bytes in UTF-16, which is exactly eight base64
    // characters and needs no padding. -NoExit keeps the shell open after the agent, the
    // counterpart of the login shell that ends the POSIX line.
    EXPECT_EQ(platform::agent_argv("pwsh.exe", "dir"),
              (Argv{"pwsh.exe", "-NoLogo", "-NoExit", "-EncodedCommand", "ZABpAHIA"}));
    EXPECT_EQ(platform::agent_argv("/bin/bash", "claude"), platform::shell_argv("/bin/bash", "claude"));
    EXPECT_EQ(platform::agent_argv("cmd.exe", "claude"), (Argv{"cmd.exe", "/D", "/C", "claude"}));
}

TEST(CommandLines, EncodedCommandRoundTripsNonAscii) {
    const std::string encoded = platform::encode_ps_command("é€😀 x");
    // In little-endian UTF-16, é (U+00E9) is E9 00 and € (U+20AC) is AC 20. The emoji lies beyond
    // U+FFFF and needs the surrogate pair D83D DE00, written 3D D8 00 DE. With the space and the x
    // that makes twelve bytes, or sixteen characters of base64.
    EXPECT_EQ(base64_decode(encoded), "\xE9\x00\xAC\x20\x3D\xD8\x00\xDE\x20\x00\x78\x00"s);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(platform::encode_ps_command(""), "");
}

TEST(CommandLines, ClaudeCallText) {
    // The arguments are read from the file, which is then deleted at once, and travel in an
    // environment variable, because after --% PowerShell passes text on as it is and expands only
    // %NAME% forms. When the command found is not an .exe, node is run with the script path put in
    // front of the arguments. The finally block removes the variable again, and the apostrophe in
    // the file name is doubled.
    const std::string expected =
        R"($cloudArgs = [IO.File]::ReadAllText('C:\Temp\it''s.args'); Remove-Item -LiteralPath 'C:\Temp\it''s.args')"
        R"(; $cloudExe = (Get-Command claude -CommandType Application, ExternalScript -ErrorAction Stop | Select-Object -First 1).Source; )"
        R"(if ($cloudExe -notlike '*.exe') { $cloudArgs = '"' + (Join-Path (Split-Path $cloudExe) 'node_modules\@anthropic-ai\claude-code\cli.js') + '" ' + $cloudArgs; )"
        R"($cloudExe = (Get-Command node -CommandType Application -ErrorAction Stop | Select-Object -First 1).Source }; $env:__CLOUD_ARGS)"
        " = $cloudArgs; Remove-Variable cloudArgs\ntry {\n& { $PSNativeCommandArgumentPassing = 'Legacy'\n& $cloudExe --% %__CLOUD_ARGS"
        "%\n}\n} finally { Remove-Item Env:__CLOUD_ARGS -ErrorAction Ignore }";
    EXPECT_EQ(platform::claude_call("C:\\Temp\\it's.args"), expected);
}

TEST(CommandLines, ExitArgv) {
    using platform::ExitShell;
    // The third argument names the command interpreter: it is trimmed, and a blank or absent one
    // becomes cmd.exe. The Posix form ignores it, as the "cmd.exe" case below shows.
    EXPECT_EQ(platform::exit_argv(255, ExitShell::Windows, "   "), (Argv{"cmd.exe", "/d", "/c", "exit 255"}));
    EXPECT_EQ(platform::exit_argv(0, ExitShell::Windows, std::nullopt), (Argv{"cmd.exe", "/d", "/c", "exit 0"}));
    EXPECT_EQ(platform::exit_argv(3, ExitShell::Windows, " C:\\Windows\\system32\\cmd.exe\t"),
              (Argv{"C:\\Windows\\system32\\cmd.exe", "/d", "/c", "exit 3"}));
    // The largest 32-bit code must be written as an unsigned number; as a signed one it would read
    // -1.
    EXPECT_EQ(platform::exit_argv(4294967295u, ExitShell::Posix, "cmd.exe"),
              (Argv{"/bin/sh", "-c", "exit 4294967295"}));
    EXPECT_EQ(run(platform::exit_argv(7, ExitShell::Posix, std::nullopt)).status.code, 7);
}

// Sends temporary files to a folder of the test's own. tmpdir reads tmp's path when it is built,
// so tmp has to stay declared first; members are destroyed in reverse, so the variable's object
// goes before the folder's.
class ArgsFile : public ::testing::Test {
protected:
    test::TempDir tmp;
    test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
};

TEST_F(ArgsFile, WrittenPrivatelyUnderAReducedTag) {
    // A umask of 0 hides nothing, so the mode 0600 checked below must come from the function
    // itself. The old value returns before any assertion can leave the test.
    const mode_t old = ::umask(0);
    auto path = platform::write_args_file("sess 1/ü-x", "--model \"a b\" -p");
    ::umask(old);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(path->parent_path(), tmp.path());
    // The space, the slash and the ü are dropped from the tag while the hyphen stays, so "sess
    // 1/ü-x" becomes "sess1-x". The process id and a number follow it in the name.
    const std::regex name("rurud-ozeder-sess1-x-" + std::to_string(::getpid()) + "-[0-9]+\\.args");
    EXPECT_TRUE(std::regex_match(path->filename().string(), name)) << path->filename();
    EXPECT_EQ(test::read_file(*path), "--model \"a b\" -p");
    struct stat st{};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ArgsFile, LongTagIsCutTo64Characters) {
    auto path = platform::write_args_file(std::string(100, 'a') + "tail", "");
    ASSERT_TRUE(path) << path.error().message;
    // The hyphen straight after the 64 letters proves the cut, since a longer tag would have
    // another "a" in that place.
    EXPECT_TRUE(path->filename().string().starts_with("rurud-ozeder-" + std::string(64, 'a') + "-"))
        << path->filename();
    EXPECT_EQ(test::read_file(*path), "");
}

TEST_F(ArgsFile, MissingTemporaryFolderIsAnError) {
    // The folder is not created on demand: the error of the failed open comes back, number 2 being
    // ENOENT.
    test::ScopedEnv gone("TMPDIR", (tmp / "missing").string());
    auto path = platform::write_args_file("t", "x");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, "No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------
// Detached starts

bool exists_in_proc(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// In the stat file the state letter comes after the program's name in brackets. That name may
// contain spaces and brackets itself, so the last ")" is the one to look for: in "12 (a) b) S 1"
// the letter two places after it is S. A text too short for that gives "?".
char proc_state(pid_t pid) {
    std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Polls up to 500 times with 10 ms between, so for about five seconds, and gives -1 when no id
// appears. The newline is the last thing echo writes and marks the number as complete; without
// that check "12" could be read from a half-written "1234".
pid_t wait_for_pid_file(const fs::path& file) {
    for (int i = 0; i < 500; ++i) {
        std::string text = test::read_file(file);
        if (!text.empty() && text.back() == '\n') return std::stoi(text);
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// True once the process is gone from the table, i.e. reaped; false when it
// lingers (a zombie that nobody collects).
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (!exists_in_proc(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Spawn, ShortLivedProgramLeavesNoZombie) {
    test::TempDir dir;
    const fs::path pid_file = dir / "pid";
    // The shell writes its own process id, which is the only way this test learns it. Nothing here
    // waits for the child, so spawn has to see to it that the finished process is collected.
    auto started = platform::spawn(process::Command("/bin/sh", {"-c", "echo $$ > '" + pid_file.string() + "'"}));
    ASSERT_TRUE(started) << started.error().message;
    const pid_t pid = wait_for_pid_file(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(reaped_within(pid, 3s)) << "state " << proc_state(pid);
}

TEST(Spawn, ReturnsAtOnceWithTheProgramOnItsOwn) {
    test::TempDir dir;
    const fs::path pid_file = dir / "pid";
    const auto t0 = std::chrono::steady_clock::now();
    // The exec lets sleep take over the shell's process, so the id in the file stays that of the
    // running program, which can then be inspected and killed.
    auto started = platform::spawn(
        process::Command("/bin/sh", {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"}));
    // Not waited for (it would take 30 s); the bound leaves a loaded machine room.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    ASSERT_TRUE(started) << started.error().message;
    const pid_t pid = wait_for_pid_file(pid_file);
    ASSERT_GT(pid, 0);
    // A process whose group id equals its own id leads its own group, so a signal sent to the
    // test's group does not reach it.
    EXPECT_EQ(::getpgid(pid), pid);
    // Input, output and error must all lead to /dev/null, or the program would hold on to the
    // streams of the process that started it.
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null")
            << "fd " << fd;
    }
    ::kill(pid, SIGKILL);
    // The collecting must also work for a program that runs on long after spawn returned and then
    // dies from a signal.
    EXPECT_TRUE(reaped_within(pid, 3s)) << "state " << proc_state(pid);
}

TEST(Spawn, StartErrorsComeBackAsText) {
    auto missing = platform::spawn(process::Command("/no/such/program"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    test::TempDir dir;
    // The file exists, so the failure is about permission (EACCES, 13) and must be reported
    // differently from the missing program above.
    make_file(dir / "noexec", kNoExec);
    auto refused = platform::spawn(process::Command((dir / "noexec").string()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace corvex
