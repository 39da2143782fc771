#include "support/repo_builder.hpp"

#include <fstream>

namespace corvex::test {

RepoBuilder::RepoBuilder(const fs::path& dir, bool first_commit) : m_repo(std::make_unique<GitRepo>(dir)) {
    if (first_commit) m_repo->commit_file("README", "hello\n", "first");
}

RepoBuilder& RepoBuilder::file(const std::string& rel, const std::string& content, bool commit) {
    if (commit) {
        m_repo->commit_file(rel, content);
    } else {
        write_file(path() / rel, content);
    }
    return *this;
}

RepoBuilder& RepoBuilder::sparse(const std::string& rel, std::uintmax_t size) {
    fs::create_directories((path() / rel).parent_path());
    std::ofstream(path() / rel).close();
    fs::resize_file(path() / rel, size);
    return *this;
}

RepoBuilder& RepoBuilder::link(const std::string& rel, const std::string& target) {
    fs::create_directories((path() / rel).parent_path());
    fs::create_symlink(target, path() / rel);
    return *this;
}

RepoBuilder& RepoBuilder::commit_all(const std::string& message) {
    m_repo->git({"add", "-A"});
    m_repo->git({"commit", "-q", "--allow-empty", "-m", message});
    return *this;
}

fs::path RepoBuilder::linked_worktree(const fs::path& dir, const std::string& branch) {
    m_repo->git({"worktree", "add", "-q", "-b", branch, dir.string()});
    return dir;
}

RepoBuilder& RepoBuilder::submodule(const std::string& rel) {
    const fs::path source = path().parent_path() / (path().filename().string() + "-sub-" + rel);
    GitRepo sub(source);
    sub.commit_file("inner.txt", "inner\n", "sub");
    m_repo->git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", source.string(), rel});
    m_repo->git({"commit", "-q", "-m", "submodule"});
    return *this;
}

}  // namespace corvex::test
