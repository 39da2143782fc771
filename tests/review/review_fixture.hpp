// The turn review's tests: a private home, the review store in the test's
// data folder (set afresh for each test), and a repository "repo" with one
// commit.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "hostfs/hostfs.hpp"
#include "review/reject.hpp"
#include "review/snapshot.hpp"
#include "review/store.hpp"
#include "review/turns.hpp"
#include "support/fixtures.hpp"
#include "support/repo_builder.hpp"

namespace corvex::review::test_support {

inline const hostfs::At kHere = *hostfs::At::of(std::nullopt);

class ReviewTest : public corvex::test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        testing::reset_dir();
        testing::reset_undo_writes();
        if (auto table = shells().lock()) (*table)->clear();
        init_at(app_data());
        repo = std::make_unique<corvex::test::RepoBuilder>(root() / "repo");
        top = fs::canonical(repo->path());
    }
    void TearDown() override {
        if (auto table = shells().lock()) (*table)->clear();
        testing::reset_dir();
        TempHomeTest::TearDown();
    }

    // Marks a turn of `id` in the repository; fails the test on an error.
    std::optional<Turn> mark_turn(const std::string& phase, const std::string& id = "s1") {
        auto turn = mark(kHere, id, top.string(), phase);
        EXPECT_TRUE(turn) << turn.error().message;
        return turn ? *turn : std::nullopt;
    }
    void touch_paths(const std::vector<std::string>& paths, const std::string& id = "s1") {
        auto done = touch(kHere, id, top.string(), paths);
        EXPECT_TRUE(done) << done.error().message;
    }
    Index record(const std::string& id = "s1") { return *load(id); }

    std::unique_ptr<corvex::test::RepoBuilder> repo;
    fs::path top;
};

}  // namespace corvex::review::test_support
