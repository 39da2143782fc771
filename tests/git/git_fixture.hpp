// A private home whose login shell sees the fake-program folder first on its
// PATH (the system profile resets PATH, so the home's .profile puts it back),
// with a bare "origin" and a clone of it to work in.
#pragma once

#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace corvex::test {

class GitTest : public TempHomeTest {
protected:
    void SetUp() override;

    // Links the shared fake `name` (tests/fakes/) into the fake-program folder.
    void install_fake(const std::string& name);

    // A bare repository "origin.git" with one commit on main, and a clone of
    // it at work(), identity configured.
    void make_origin_and_clone();
    fs::path origin() const { return root() / "origin.git"; }
    fs::path work() const { return root() / "work"; }
    // git in the clone; fails the test when git fails.
    std::string in_work(const std::vector<std::string>& args) const;
};

}  // namespace corvex::test
