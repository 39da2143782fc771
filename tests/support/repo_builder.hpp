// Builds the real git repositories the turn review and the checkpoints are
// tested on: a repository with or without commits, linked worktrees, sparse
// files of a chosen size, symbolic links and a submodule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/fixtures.hpp"

namespace corvex::test {

class RepoBuilder {
public:
    // A repository at `dir`; with `first_commit`, README ("hello\n") committed.
    explicit RepoBuilder(const fs::path& dir, bool first_commit = true);

    GitRepo& repo() { return *m_repo; }
    const fs::path& path() const { return m_repo->path(); }
    fs::path operator/(const std::string& rel) const { return path() / rel; }

    // Writes a file (parents made), optionally committing it.
    RepoBuilder& file(const std::string& rel, const std::string& content, bool commit = false);
    // A sparse file of exactly `size` bytes.
    RepoBuilder& sparse(const std::string& rel, std::uintmax_t size);
    // A symbolic link `rel` pointing at `target`.
    RepoBuilder& link(const std::string& rel, const std::string& target);
    // Commits everything present.
    RepoBuilder& commit_all(const std::string& message = "all");
    // A linked worktree at `dir` on a new branch `branch`.
    fs::path linked_worktree(const fs::path& dir, const std::string& branch);
    // A submodule at `rel` made from a new repository beside this one.
    RepoBuilder& submodule(const std::string& rel);

private:
    std::unique_ptr<GitRepo> m_repo;
};

}  // namespace corvex::test
