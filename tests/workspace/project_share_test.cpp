/*
 * Checks how a project folder gets an identity for sharing: through a manifest, through a
 * repository's origin remote, or through a .cor-vex-id file. give_share_id answers nothing when
 * the folder is identified afterwards, and otherwise a word such as "taken", "inside", "broad" or
 * "missing", or a write error. project_shareable only asks whether an identity exists. The tests
 * build real folders and repositories, call one or both, and then look at which files were left
 * behind.
 */
#include "workspace/project_share.hpp"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "support/fixtures.hpp"

namespace corvex {
namespace {
namespace fs = std::filesystem;
namespace share = workspace::project_share;

// A fresh id file is 32 lowercase hex digits and a newline, 33 bytes in all. The size is tested
// first, so the cut at 32 always has that many characters to take.
bool valid_id_file(const fs::path& p) {
    const std::string text = test::read_file(p);
    return text.size() == 33 && text.back() == '\n' &&
           text.substr(0, 32).find_first_not_of("0123456789abcdef") == std::string::npos;
}

size_t leftovers(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        // The dot at the end of the prefix matters: it matches the temporary files that a write
        // puts beside the id but not .cor-vex-id itself.
        if (e.path().filename().string().starts_with(".cor-vex-id.")) ++n;
    }
    return n;
}

class ProjectShare : public test::TempHomeTest {
protected:
    // Projects live under the private home, so nothing above them is a project.
    fs::path projects() { return home() / "src"; }
};

TEST_F(ProjectShare, AnExistingValidIdIsKeptUntouched) {
    const std::string id(32, 'a');
    // Whitespace around the id is ignored when it is judged, but the file is not tidied up: the
    // content must come back exactly as it was written.
    for (const std::string& content : {id, id + "\n", "  " + id + "  \n"}) {
        const fs::path dir = projects() / "p";
        test::write_file(dir / ".cor-vex-id", content);
        EXPECT_EQ(share::give_share_id(dir, home()), std::nullopt);
        EXPECT_EQ(test::read_file(dir / ".cor-vex-id"), content);
        // Takes the whole project away, so the next form of the id starts in an empty place.
        fs::remove_all(dir);
    }
}

TEST_F(ProjectShare, AnIdFileThatIsNotAValidIdIsTaken) {
    const fs::path dir = projects() / "p";
    // The right length but capital letters, which is no valid id. The file may belong to something
    // else, so it is reported and not overwritten.
    test::write_file(dir / ".cor-vex-id", std::string(32, 'A'));
    EXPECT_EQ(share::give_share_id(dir, home()), "taken");
    EXPECT_EQ(test::read_file(dir / ".cor-vex-id"), std::string(32, 'A'));

    fs::remove(dir / ".cor-vex-id");
    fs::create_directory(dir / ".cor-vex-id");
    EXPECT_EQ(share::give_share_id(dir, home()), "taken");

    fs::remove(dir / ".cor-vex-id");
    // The target holds a perfectly valid id, which leaves the link as the only reason to answer
    // "taken".
    test::write_file(root() / "elsewhere", std::string(32, 'b') + "\n");
    fs::create_symlink(root() / "elsewhere", dir / ".cor-vex-id");
    EXPECT_EQ(share::give_share_id(dir, home()), "taken") << "a link is never followed";
}

TEST_F(ProjectShare, AManifestAboveIdentifiesTheProjectWithoutAnIdFile) {
    const fs::path dir = projects() / "app" / "web";
    fs::create_directories(dir);
    test::write_file(projects() / "app" / "package.json", "{}");
    // No answer word and no id file: the manifest one level up already identifies the project, so
    // writing an id would add nothing.
    EXPECT_EQ(share::give_share_id(dir, home()), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / ".cor-vex-id"));
    EXPECT_TRUE(share::project_shareable(dir));

    // A folder named like a manifest is no manifest.
    const fs::path other = projects() / "other" / "inner";
    fs::create_directories(other);
    fs::create_directory(projects() / "other" / "Cargo.toml");
    EXPECT_FALSE(share::project_shareable(other));
    // A solution file counts by its extension, exactly "sln".
    test::write_file(projects() / "other" / "App.SLN", "");
    EXPECT_FALSE(share::project_shareable(other));
    test::write_file(projects() / "other" / "App.sln", "");
    EXPECT_TRUE(share::project_shareable(other));
}

TEST_F(ProjectShare, ARepositoryOfItsOwnGetsAFreshIdFromTheRandomSource) {
    test::GitRepo repo(projects() / "tool");
    // A repository alone is not enough, because without an origin nothing in it tells other copies
    // that they are the same project. The id file written next supplies that.
    EXPECT_FALSE(share::project_shareable(repo.path())) << "no origin yet";
    EXPECT_EQ(share::give_share_id(repo.path(), home()), std::nullopt);
    ASSERT_TRUE(valid_id_file(repo.path() / ".cor-vex-id"));
    EXPECT_EQ(leftovers(repo.path()), 0u);
    EXPECT_TRUE(share::project_shareable(repo.path()));

    test::GitRepo other(projects() / "tool2");
    ASSERT_EQ(share::give_share_id(other.path(), home()), std::nullopt);
    // Two repositories made in the same way get different ids, so the id does not follow from the
    // folder's content.
    EXPECT_NE(test::read_file(other.path() / ".cor-vex-id"), test::read_file(repo.path() / ".cor-vex-id"));
}

TEST_F(ProjectShare, AFolderInsideALargerProjectIsInside) {
    test::GitRepo repo(projects() / "mono");
    fs::create_directories(repo.path() / "packages" / "a");
    // An id here would name only a part of the repository, so the call refuses and writes nothing.
    EXPECT_EQ(share::give_share_id(repo.path() / "packages" / "a", home()), "inside");
    EXPECT_FALSE(fs::exists(repo.path() / "packages" / "a" / ".cor-vex-id"));

    const fs::path dir = projects() / "make" / "sub";
    fs::create_directories(dir);
    // Looking for a larger project is less strict than looking for a manifest, where a folder
    // named Cargo.toml did not count.
    fs::create_directory(projects() / "make" / "Makefile");  // a folder of that name counts here
    EXPECT_EQ(share::give_share_id(dir, home()), "inside");
}

TEST_F(ProjectShare, TooBroadOrMissingFolders) {
    // The home folder and whatever lies above it would take in far more than one project.
    EXPECT_EQ(share::give_share_id(home(), home()), "broad");
    EXPECT_EQ(share::give_share_id(home().parent_path(), home()), "broad");
    EXPECT_EQ(share::give_share_id("/", home()), "broad");
    // Existence is checked before breadth: the home given here does not exist either, yet the
    // answer is about the folder.
    EXPECT_EQ(share::give_share_id(projects(), root() / "no-home"), "missing")
        << "the folder does not exist yet";
    fs::create_directories(projects() / "x");
    // Now the folder exists but the home does not. Without a usable home the breadth cannot be
    // judged, and the answer is the cautious one.
    EXPECT_EQ(share::give_share_id(projects() / "x", root() / "no-home"), "broad");
    EXPECT_EQ(share::give_share_id("relative/dir", home()), "missing");
    EXPECT_EQ(share::give_share_id(projects() / "absent", home()), "missing");
    // A refusal must not leave an id behind, least of all in the home folder, where it would lie
    // above the projects.
    EXPECT_FALSE(fs::exists(home() / ".cor-vex-id"));
}

// What `share_give_id` answers for each kind of folder, and what it leaves.
TEST_F(ProjectShare, ShareIdCases) {
    enum class Left { Nothing, NewId, Unchanged };
    struct Case {
        const char* name;
        // Runs in the loop just before the call, so a case's folder is made only when its turn
        // comes. The cases share one parent, and each uses a name of its own so that none marks
        // another.
        std::function<fs::path()> folder;  // prepares the folder
        std::optional<std::string> answer;
        Left left;
    };
    const std::string valid(32, 'c');
    const Case cases[] = {
        {"the home folder", [&] { return home(); }, "broad", Left::Nothing},
        {"below a checkout without a marker of its own",
         [&] {
             // The repository object ends with this lambda. The case relies on the checkout
             // staying on disk, since "inside" could not be the answer without it.
             test::GitRepo repo(projects() / "mono");
             fs::create_directories(repo.path() / "packages" / "ui");
             return repo.path() / "packages" / "ui";
         },
         "inside", Left::Nothing},
        {"an id name that is a folder",
         [&] {
             fs::create_directories(projects() / "odd" / ".cor-vex-id");
             return projects() / "odd";
         },
         "taken", Left::Unchanged},
        {"a valid id",
         [&] {
             test::write_file(projects() / "known" / ".cor-vex-id", valid + "\n");
             return projects() / "known";
         },
         std::nullopt, Left::Unchanged},
        {"a crate",
         [&] {
             test::write_file(projects() / "crate" / "Cargo.toml", "");
             return projects() / "crate";
         },
         std::nullopt, Left::Nothing},
        {"a plain folder of its own",
         [&] {
             fs::create_directories(projects() / "plain");
             return projects() / "plain";
         },
         std::nullopt, Left::NewId},
    };
    for (const auto& c : cases) {
        const fs::path dir = c.folder();
        const fs::path id = dir / ".cor-vex-id";
        // Taken before the call, so that Unchanged can tell an entry that was there already from
        // one that the call created.
        const bool had = fs::exists(id);
        EXPECT_EQ(share::give_share_id(dir, home()), c.answer) << c.name;
        switch (c.left) {
            case Left::Nothing: EXPECT_FALSE(fs::exists(id)) << c.name; break;
            case Left::NewId: EXPECT_TRUE(valid_id_file(id)) << c.name; break;
            case Left::Unchanged:
                EXPECT_TRUE(had) << c.name;
                // Two cases end here: the id name that is a folder, and the valid id. Asking for a
                // folder first avoids reading one as a file.
                EXPECT_TRUE(fs::is_directory(id) || test::read_file(id) == valid + "\n") << c.name;
                break;
        }
        EXPECT_EQ(leftovers(dir), 0u) << c.name;
    }
}

// Linux file systems tell letter case apart: a folder whose name differs from
// the home folder's only in case is neither the home folder nor above it.
TEST_F(ProjectShare, LetterCaseMakesADifferentFolder) {
    const fs::path ann = projects() / "ann";
    const fs::path work = projects() / "work" / "ann";
    fs::create_directories(ann);
    fs::create_directories(work);
    fs::create_directories(projects() / "Ann");
    fs::create_directories(projects() / "Work");
    // First the folder is the home itself, then it is the parent of the home. Both are "broad"
    // when the spelling matches exactly.
    EXPECT_EQ(share::give_share_id(ann, ann), "broad");
    EXPECT_EQ(share::give_share_id(projects() / "work", work), "broad");
    // Both lie below the test's home, and above it nothing marks a project,
    // so each gets an id of its own where a case-blind comparison said "broad".
    EXPECT_EQ(share::give_share_id(projects() / "Ann", ann), std::nullopt);
    EXPECT_TRUE(valid_id_file(projects() / "Ann" / ".cor-vex-id"));
    EXPECT_EQ(share::give_share_id(projects() / "Work", work), std::nullopt);
    EXPECT_TRUE(valid_id_file(projects() / "Work" / ".cor-vex-id"));
}

TEST_F(ProjectShare, ConcurrentCallersLeaveExactlyOneId) {
    const fs::path dir = projects() / "race";
    fs::create_directories(dir);
    // Sized before the threads start, so each thread writes to its own slot and the vector never
    // moves. No lock is needed.
    std::vector<std::optional<std::string>> outcomes(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        // The index is captured by value, because the loop variable has moved on by the time the
        // thread reads it.
        threads.emplace_back([&, i] { outcomes[i] = share::give_share_id(dir, home()); });
    }
    // Joining comes before any check, since only then are the outcomes complete and the temporary
    // files settled.
    for (auto& t : threads) t.join();
    ASSERT_TRUE(valid_id_file(dir / ".cor-vex-id"));
    EXPECT_EQ(leftovers(dir), 0u);
    for (const auto& o : outcomes) {
        if (o) {
            // A caller that loses the race may find the finished id and answer nothing, or it may
            // fail at the last step because the name is taken. No other outcome is accepted, and
            // how many callers end each way is left open.
            EXPECT_EQ(*o, "write: File exists (os error 17)");
        }
    }
    EXPECT_EQ(share::give_share_id(dir, home()), std::nullopt);
}

TEST_F(ProjectShare, OriginRemoteMakesARepositoryShareable) {
    test::GitRepo repo(projects() / "remote");
    fs::create_directories(repo.path() / "deep" / "er");
    // Asked from two levels below the top, so the search has to climb to the repository and read
    // its remotes there.
    EXPECT_FALSE(share::project_shareable(repo.path() / "deep" / "er"));
    repo.git({"remote", "add", "origin", "https://example.invalid/team/remote.git"});
    EXPECT_TRUE(share::project_shareable(repo.path() / "deep" / "er"));
    // Stays behind when origin is removed, so the repository still has a remote at the final
    // check.
    repo.git({"remote", "add", "upstream", "x"});
    repo.git({"remote", "remove", "origin"});
    EXPECT_FALSE(share::project_shareable(repo.path())) << "only origin counts";
    EXPECT_FALSE(share::project_shareable(projects() / "not-there"));
}

TEST_F(ProjectShare, ShareCommands) {
    command::Registry registry;
    share::register_commands(registry);
    auto call = [&](const std::string& name, const fs::path& root_dir) {
        // Neither command needs a state or a host, so both are null. The home folder is not an
        // argument either: the command finds it itself, and the last check depends on that being
        // the test's home.
        command::Call c(name, Json{{"root", root_dir.string()}}, nullptr, nullptr);
        return (*registry.find(name))(c);
    };
    const fs::path dir = projects() / "cmd";
    fs::create_directories(dir);
    // The same question before and after the id is given, false and then true. Success of
    // share_give_id is null, and a refusal arrives as an error whose message is the bare word.
    EXPECT_EQ(call("share_identity", dir).value(), Json(false));
    EXPECT_EQ(call("share_give_id", dir).value(), Json(nullptr));
    EXPECT_EQ(call("share_identity", dir).value(), Json(true));
    EXPECT_EQ(call("share_give_id", home()).error().message, "broad");
}

}  // namespace
}  // namespace corvex
