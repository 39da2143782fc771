#include "git/git_fixture.hpp"

#include "platform/off_main.hpp"

namespace corvex::test {

void GitTest::SetUp() {
    TempHomeTest::SetUp();
    write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"\nexport PATH\n");
}

void GitTest::install_fake(const std::string& name) {
    fs::create_symlink(fs::path(CORVEX_SOURCE_DIR) / "tests" / "fakes" / name, bin() / name);
}

void GitTest::make_origin_and_clone() {
    GitRepo seed(root() / "seed");
    seed.commit_file("README.md", "hello\n", "first");
    sh("git clone -q --bare seed origin.git && git clone -q origin.git work", root());
    in_work({"config", "user.email", "test@example.invalid"});
    in_work({"config", "user.name", "Corvex Test"});
    in_work({"config", "commit.gpgsign", "false"});
}

std::string GitTest::in_work(const std::vector<std::string>& args) const {
    process::Command c("git", args);
    c.cwd = work();
    auto r = off_main::output_within(std::move(c), std::chrono::seconds(60));
    if (!r) {
        ADD_FAILURE() << "git failed to run: " << r.error().message;
        return {};
    }
    if (!r->status.success()) ADD_FAILURE() << "git failed: " << r->err;
    std::string out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace corvex::test
