// The trees written from an index in this process must be the ones
// `git write-tree` writes for the same index, stored so that git reads them;
// whatever the writer leaves to git must come back as none.
#include "review/tree_write.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/fixtures.hpp"

namespace corvex::review::tree_write {
namespace {

namespace fs = std::filesystem;

class TreeWrite : public corvex::test::TempHomeTest {
protected:
    // A repository with a few committed files in folders, its index copied to
    // "copy" after `script` ran against that copy (GIT_INDEX_FILE is set).
    fs::path prepare(const std::string& name, const std::string& script) {
        const fs::path top = root() / name;
        fs::create_directories(top);
        test::sh("git init -q -b main && printf 'one\\n' > a.txt && mkdir -p d/e && echo x > d/x.txt && "
                 "echo y > d/e/y.txt && git add -A && git -c user.name=T -c user.email=t@x commit -qm base",
                 top);
        test::sh("cp .git/index ../" + name + ".copy && export GIT_INDEX_FILE=\"$PWD/../" + name + ".copy\" && " +
                     script,
                 top);
        return top;
    }
    fs::path copy_of(const std::string& name) { return root() / (name + ".copy"); }
    // write-tree's answer for the same index, from a second copy.
    std::string git_tree(const fs::path& top, const std::string& name) {
        return test::sh("cp ../" + name + ".copy ../" + name + ".git && GIT_INDEX_FILE=\"$PWD/../" + name +
                            ".git\" git write-tree",
                        top);
    }
};

TEST_F(TreeWrite, SameTreesAsWriteTree) {
    struct Case {
        const char* name;
        const char* script;
    };
    // Scripts run with GIT_INDEX_FILE on the copy.
    const Case cases[] = {
        {"changed in one folder, cached trees elsewhere", "echo z > d/e/y.txt && git update-index d/e/y.txt"},
        {"no cached trees at all", "rm -f \"$GIT_INDEX_FILE\" && git update-index --add a.txt d/x.txt d/e/y.txt"},
        {"every cached tree valid", "git write-tree >/dev/null"},
        {"names around a folder's slash",
         "for f in a-b a.b a0 'a b' d.txt d-x 'd e' d0; do echo \"$f\" > \"$f\"; done && mkdir -p a/b && echo i > a/b/c && "
         "git update-index --add a-b a.b a0 'a b' d.txt d-x 'd e' d0 a/b/c"},
        {"names git quotes",
         "f=\"$(printf 'sp ace\\tand\\nline')\"; g=\"$(printf 'caf\\303\\251')\"; echo q > \"$f\" && echo c > \"$g\" && "
         "git update-index --add \"$f\" \"$g\""},
        {"executable, link, another repository's commit",
         "chmod +x a.txt && ln -s a.txt link && git update-index --add a.txt link && "
         "git update-index --add --cacheinfo 160000,1111111111111111111111111111111111111111,sub/mod"},
        {"removed files and an emptied folder", "git update-index --force-remove d/e/y.txt d/x.txt"},
        {"skip-worktree entries", "git update-index --skip-worktree d/x.txt && echo n > n.txt && "
                                  "git update-index --add n.txt"},
        {"deep folders", "p=deep; for i in $(seq 1 40); do p=$p/l$i; done; mkdir -p $p && echo deep > $p/f && "
                         "git update-index --add $p/f"},
        {"empty index", "git update-index --force-remove a.txt d/x.txt d/e/y.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("c") + std::to_string(&c - cases);
        const fs::path top = prepare(name, c.script);
        const fs::path objects = top / ".git/objects";
        auto ours = write_trees(copy_of(name), objects);
        ASSERT_TRUE(ours.has_value());
        // Every tree written here hashes to its name and passes git's strict
        // checks of stored objects (entry order, modes, names).
        const std::string listed = test::sh("git ls-tree -r -t --full-tree " + *ours + " | awk '$2==\"tree\"{print $3}'", top);
        for (std::size_t at = 0; at < listed.size();) {
            std::size_t nl = listed.find('\n', at);
            if (nl == std::string::npos) nl = listed.size();
            const std::string id = listed.substr(at, nl - at);
            at = nl + 1;
            EXPECT_EQ(test::sh("git cat-file tree " + id + " | git hash-object -t tree --stdin", top), id);
        }
        EXPECT_EQ(test::sh("git fsck --strict --no-dangling --no-progress >/dev/null 2>&1; echo $?", top), "0");
        EXPECT_EQ(*ours, git_tree(top, name));
    }
}

TEST_F(TreeWrite, NewObjectsAreStoredReadOnlyAndKnownOnesFreshened) {
    const fs::path top = prepare("fresh", "echo new > d/e/new.txt && git update-index --add d/e/new.txt");
    const fs::path objects = top / ".git/objects";
    auto ours = write_trees(copy_of("fresh"), objects);
    ASSERT_TRUE(ours.has_value());
    const fs::path file = objects / ours->substr(0, 2) / ours->substr(2);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u) << std::oct << st.st_mode;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("tmp_obj_")) << e.path();
    // Made old, the tree is written again as a known object: its time moves
    // on, so that a cleanup of old unreferenced objects keeps it.
    test::sh("touch -d '2001-01-01' " + file.string(), top);
    auto again = write_trees(copy_of("fresh"), objects);
    ASSERT_EQ(again, ours);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1000000000 + 10 * 365 * 86400L);
    // A tree that only a pack holds freshens the pack.
    test::sh("git update-ref refs/keep/t " + *ours + " && git -c gc.auto=0 repack -adq", top);
    ASSERT_FALSE(fs::exists(file));
    test::sh("touch -d '2001-01-01' .git/objects/pack/*.pack", top);
    auto packed = write_trees(copy_of("fresh"), objects);
    ASSERT_EQ(packed, ours);
    ASSERT_FALSE(fs::exists(file));
    const std::string pack_time = test::sh("stat -c %Y .git/objects/pack/*.pack", top);
    EXPECT_GT(std::stoll(pack_time), 1000000000LL + 10 * 365 * 86400LL);
}

// Each of these is left to git: its write-tree refuses it, or the writer
// does not read that form.
TEST_F(TreeWrite, WhatIsLeftToGit) {
    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"entry only intended to be added", "echo i > i.txt && git add -N i.txt"},
        {"a conflict", "h=$(git rev-parse HEAD:a.txt) && git update-index --force-remove a.txt && "
                       "printf '100644 %s 1\\ta.txt\\n100644 %s 2\\ta.txt\\n' $h $h | git update-index --index-info"},
        {"added on our side only", "h=$(git rev-parse HEAD:a.txt) && "
                                   "printf '100644 %s 2\\tours.txt\\n' $h | git update-index --index-info"},
        {"index version 4", "git update-index --index-version 4 && echo z > d/x.txt && git update-index d/x.txt"},
        {"split index", "git update-index --split-index && echo z > d/x.txt && git update-index d/x.txt"},
        {"a missing blob", "git update-index --add --cacheinfo 100644,2222222222222222222222222222222222222222,gone"},
        {"alternate object stores", "echo z > d/x.txt && git update-index d/x.txt && mkdir -p .git/objects/info && "
                                    "echo /nowhere > .git/objects/info/alternates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("f") + std::to_string(&c - cases);
        const fs::path top = prepare(name, c.script);
        EXPECT_FALSE(write_trees(copy_of(name), top / ".git/objects").has_value());
    }
    // A blob that went missing from a damaged store: left to git, whose
    // write-tree refuses it.
    const fs::path top = prepare("lost", "echo z > d/x.txt && git update-index d/x.txt");
    const std::string blob = test::sh("GIT_INDEX_FILE=../lost.copy git rev-parse :d/x.txt", top);
    fs::remove(top / ".git/objects" / blob.substr(0, 2) / blob.substr(2));
    EXPECT_FALSE(write_trees(copy_of("lost"), top / ".git/objects").has_value());
    EXPECT_EQ(test::sh("GIT_INDEX_FILE=../lost.copy git write-tree >/dev/null 2>&1; echo $?", top), "128");
}

TEST_F(TreeWrite, DamagedIndexesAreLeftToGit) {
    const fs::path top = prepare("damaged", "echo z > d/x.txt && git update-index d/x.txt");
    const std::string good = test::read_file(copy_of("damaged"));
    ASSERT_TRUE(write_trees(copy_of("damaged"), top / ".git/objects").has_value());
    // Cut short anywhere, or with its entry count raised, it is not read.
    for (std::size_t cut : {std::size_t(0), std::size_t(11), std::size_t(40), good.size() / 2, good.size() - 21}) {
        test::write_file(copy_of("damaged"), good.substr(0, cut));
        EXPECT_FALSE(write_trees(copy_of("damaged"), top / ".git/objects").has_value()) << cut;
    }
    std::string more = good;
    more[11] = static_cast<char>(more[11] + 1);
    test::write_file(copy_of("damaged"), more);
    EXPECT_FALSE(write_trees(copy_of("damaged"), top / ".git/objects").has_value());
    EXPECT_FALSE(write_trees(root() / "no-such-index", top / ".git/objects").has_value());
}

}  // namespace
}  // namespace corvex::review::tree_write
