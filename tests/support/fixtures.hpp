// Shared test fixtures: a private HOME and XDG tree per test, a folder of fake
// programs first on PATH, and real git repositories in temporary folders.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvex::test {

namespace fs = std::filesystem;

// A fresh temporary folder, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& rel) const { return m_path / rel; }

private:
    fs::path m_path;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Base fixture: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
// XDG_STATE_HOME point into a private temporary tree, and a fake-program
// folder leads PATH. Nothing touches the real home.
//
// At the end no process started with the private tree in its environment may
// still run: the fixture fails the test naming those left and ends them.
class TempHomeTest : public ::testing::Test {
protected:
    ~TempHomeTest() override;
    void SetUp() override;
    void TearDown() override;

    const fs::path& root() const { return m_root->path(); }
    fs::path home() const { return root() / "home"; }
    fs::path data_home() const { return root() / "xdg-data"; }
    fs::path config_home() const { return root() / "xdg-config"; }
    fs::path bin() const { return root() / "bin"; }
    // The app's data folder under the private XDG data home (not created).
    fs::path app_data() const { return data_home() / "com.corvex.workspace"; }

    // Writes an executable script named `name` into the fake-program folder.
    fs::path fake_program(const std::string& name, const std::string& script);

private:
    std::unique_ptr<TempDir> m_root;
    std::string m_tree;  // the tree's path, kept for the check after it is removed
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

// The permission bits of `path` itself (a link is not followed); fails the
// test when it cannot be read.
mode_t mode_of(const fs::path& path);

// Writes `content` to `path`, creating parent folders.
void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

// Runs a command line through /bin/sh in `cwd`; fails the test when it fails.
std::string sh(const std::string& script, const fs::path& cwd = {});

// A real git repository in a temporary folder, with an identity configured.
class GitRepo {
public:
    explicit GitRepo(const fs::path& dir, const std::string& branch = "main");
    const fs::path& path() const { return m_dir; }
    // Runs git with the arguments in the repository; returns stdout (trimmed).
    std::string git(const std::vector<std::string>& args) const;
    // Writes a file and commits it; returns the commit id.
    std::string commit_file(const std::string& rel, const std::string& content,
                            const std::string& message = "change");

private:
    fs::path m_dir;
};

}  // namespace corvex::test
