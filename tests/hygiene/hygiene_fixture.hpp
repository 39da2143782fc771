// The janitor's tests: a private home, the shared fake companion on PATH with
// its data folder (and so its worker book) in the test's tree, the app's data
// folder known to the host runner, and every process-wide record of the
// janitor forgotten before and after.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "hygiene/janitor.hpp"
#include "hygiene/machines.hpp"
#include "hygiene/records.hpp"
#include "remote/remote.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"

namespace corvex::test {

class HygieneTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        forget();
        // No host answers here unless a test installs its own runner.
        remote::testing::set_runner(
            [](const std::string& alias, const std::string&, std::chrono::milliseconds)
                -> std::expected<remote::Out, std::string> { return std::unexpected(unreachable(alias)); });
        fs::create_directories(app_data());
        remote::init(app_data());
        fake = std::make_unique<FakeCorvex>(bin(), root());
        // A login shell's system profile sets PATH afresh; the person's own
        // profile puts the fake companion first again.
        write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        hygiene::testing::set_timing(
            {.now = [this] { return std::chrono::steady_clock::time_point{} + m_now; },
             .retry_wait = std::chrono::milliseconds(0)});
    }
    void TearDown() override {
        fake.reset();
        forget();
        hygiene::testing::set_timing(
            {.now = [] { return std::chrono::steady_clock::now(); }, .retry_wait = std::chrono::seconds(2)});
        TempHomeTest::TearDown();
    }

    // What the fixture's runner answers for every host.
    static std::string unreachable(const std::string& alias) { return alias + " did not answer within 20 s"; }

    // Moves the janitor's monotonic clock.
    void advance(std::chrono::milliseconds by) { m_now += by; }

    fs::path book_path() const { return fake->data_dir() / "cloud" / "workers.json"; }
    fs::path ends_path() const { return app_data() / "hygiene-host-ends.json"; }

    // A worker of the book.
    static Json worker(const std::string& id, std::uint64_t last, const std::string& role = "general",
                       const std::string& app = "claude-code") {
        return Json{{"worker_id", id}, {"host_app", app}, {"role", role}, {"last_attached", last}};
    }
    void write_book(const Json& workers) const { write_file(book_path(), Json{{"workers", workers}}.dump()); }

    // The companion's answers: "cloud --help" with or without the retire
    // command, and the retire runs (`retire` as the scenario entry).
    void companion(bool offers_retire, const Json& retire = Json{{"stdout", "retired\n"}}) const {
        Json help = {{"args", {"cloud", "--help"}},
                     {"stdout", offers_retire ? "Usage: cor-vex cloud worker list|retire <id>\n"
                                              : "Usage: cor-vex cloud worker list\n"}};
        Json retiring = retire;
        retiring["args"] = {"cloud", "worker", "retire"};
        retiring["match"] = "prefix";
        fake->scenario(Json{{"cli", {help, retiring}}});
    }

    // The worker ids the companion was asked to retire, in order.
    std::vector<std::string> retire_runs() const {
        std::vector<std::string> out;
        for (const auto& argv : fake->runs()) {
            if (argv.size() == 4 && argv[0] == "cloud" && argv[1] == "worker" && argv[2] == "retire")
                out.push_back(argv[3]);
        }
        return out;
    }

    std::unique_ptr<FakeCorvex> fake;

private:
    static void forget() {
        hygiene::testing::reset_records();
        hygiene::testing::reset_machines();
        hygiene::testing::reset_sweep();
        remote::testing::set_runner({});
        remote::testing::forget_data_dir();
    }

    std::chrono::milliseconds m_now{0};
};

}  // namespace corvex::test
