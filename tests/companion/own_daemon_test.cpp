// The companion daemon the app started: its record, the checks that tell it
// from any other process, and the stop at exit or from "stop-own-daemon".
#include "companion/own_daemon.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "companion/instance_channel.hpp"
#include "companion_fixture.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "platform/procs.hpp"

namespace corvex::own_daemon {
namespace {

using namespace std::chrono_literals;
using test::CompanionTest;

TEST(OwnDaemonChecks, DaemonCommandLines) {
    const std::pair<const char*, bool> cases[] = {
        {R"("C:\Program Files\Corvex\cor-vex.exe" --log x serve --port 1 --_foreground-daemon)", false},
        {R"("C:\Program Files\Corvex\cor-vex.exe" serve --port 1 --_foreground-daemon)", true},
        {R"("C:\Program Files\Corvex\COR-VEX.EXE" serve --_foreground-daemon --port 1)", true},
        {"/usr/local/bin/cor-vex serve --_foreground-daemon", true},
        {"/usr/local/bin/cor-vex serve --daemon", false},
        {"/usr/local/bin/cor-vex status --_foreground-daemon", false},
        {"/usr/bin/python3 /home/p/bin/cor-vex serve --_foreground-daemon", true},
        {"python3 /home/p/bin/cor-vex serve --_foreground-daemon", false},
        {"/opt/my tools/cor-vex serve --_foreground-daemon", true},
        {"/usr/bin/cor-vexx serve --_foreground-daemon", false},
        {"  cor-vex   serve   --_foreground-daemon  ", true},
        {"\"/opt/cor-vex serve --_foreground-daemon", false},
        {"", false},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(is_daemon_command(line), expected) << line;

    EXPECT_TRUE(is_cor_vex(R"(C:\x\Cor-Vex.exe)"));
    EXPECT_TRUE(is_cor_vex("cor-vex"));
    EXPECT_FALSE(is_cor_vex("/bin/cor-vex.sh"));
}

TEST(OwnDaemonChecks, AnnouncedPid) {
    const std::pair<const char*, std::optional<Pid>> cases[] = {
        {"daemon started (PID 4242)\n", 4242},
        {"note\ndaemon started (PID  +17 ) in the background", 17},
        {"daemon started (PID 1)", std::nullopt},
        {"daemon started (PID x)", std::nullopt},
        {"daemon started (PID 42", std::nullopt},
        {"daemon started (PID 99999999999)", std::nullopt},
        {"started (PID 42)", std::nullopt},
    };
    for (const auto& [text, pid] : cases) EXPECT_EQ(announced_pid(text), pid) << text;
}

class OwnDaemon : public CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        fs::create_directories(app_data());
        instance::init_hold(app_data());
    }

    fs::path record_path() const { return app_data() / std::string(kRecordName); }

    // The pid of the newest service the fake started.
    pid_t newest_service() const {
        pid_t pid = -1;
        for (const auto& e : fake->log()) {
            if (e.value("type", "") == "daemon") pid = e.value("pid", -1);
        }
        return pid;
    }

    // Lets the channel start the service, as the app does when nothing listens.
    pid_t start_own() const {
        EXPECT_TRUE(instance::channel_with(instance::Wait::Yes));
        EXPECT_EQ(fake->count({"serve", "--daemon"}), 1);
        return newest_service();
    }

    std::optional<Record> stored() const {
        auto doc = parse_json(test::read_file(record_path()));
        if (!doc) return std::nullopt;
        return Record::from_json(*doc);
    }

    static bool running(pid_t pid) { return seen(static_cast<Pid>(pid)).has_value(); }
};

TEST_F(OwnDaemon, PidFilesCountOnlyWhenSmallPlainAndAtLeastTwo) {
    auto dir = root() / "pids";
    fs::create_directories(dir);
    const std::pair<std::string, std::optional<Pid>> cases[] = {
        {"  4242 \n", 4242}, {"+7", 7}, {"1", std::nullopt}, {"0", std::nullopt}, {"-5", std::nullopt},
        {"12a", std::nullopt}, {"", std::nullopt}, {std::string(60, ' ') + "1234", 1234},
        {std::string(61, ' ') + "1234", std::nullopt},
        {"42\xff", std::nullopt},
    };
    for (const auto& [text, pid] : cases) {
        test::write_file(dir / "daemon.pid", text);
        EXPECT_EQ(read_pid(dir), pid) << text;
    }
    test::write_file(dir / "real.pid", "4242");
    fs::remove(dir / "daemon.pid");
    fs::create_symlink(dir / "real.pid", dir / "daemon.pid");
    EXPECT_EQ(read_pid(dir), std::nullopt) << "a link does not count";
}

TEST_F(OwnDaemon, AStartedDaemonIsRecordedAndStoppedByItsShutdown) {
    const pid_t pid = start_own();
    ASSERT_TRUE(running(pid));
    auto record = stored();
    ASSERT_TRUE(record);
    const auto facts = seen(static_cast<Pid>(pid));
    EXPECT_EQ(*record, (Record{.schema = "corvex-code.own-daemon/1",
                               .pid = static_cast<Pid>(pid),
                               .socket = fake->socket().string(),
                               .data_dir = fake->data_dir().string(),
                               .start = facts->start,
                               .command = facts->command}));
    auto doc = parse_json(test::read_file(record_path()));
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "pid", "socket", "data_dir", "start", "command"}));
    EXPECT_EQ(test::mode_of(record_path()), 0600u);

    EXPECT_EQ(stop_on_exit(), Stop::Stopped);
    EXPECT_FALSE(running(pid));
    EXPECT_FALSE(fs::exists(record_path()));
    EXPECT_EQ(fake->requests_to("/v1/shutdown").size(), 1u);
    EXPECT_EQ(stop_on_exit(), Stop::NothingRecorded);
}

TEST_F(OwnDaemon, ADaemonThatIgnoresTheShutdownIsTerminatedThenKilled) {
    for (bool ignores_term : {false, true}) {
        instance::testing::reset();
        instance::init_hold(app_data());
        fake->stop_services();
        fs::remove(fake->data_dir() / "daemon.pid");
        fake->scenario({{"service", {{"shutdown", "ignore"}, {"ignore_term", ignores_term}}}});
        ASSERT_TRUE(instance::channel_with(instance::Wait::Yes));
        const pid_t pid = newest_service();
        ASSERT_TRUE(fs::exists(record_path()));
        EXPECT_EQ(stop_on_exit(), Stop::Stopped) << ignores_term;
        EXPECT_FALSE(running(pid)) << ignores_term;
        EXPECT_FALSE(fs::exists(record_path()));
    }
}

TEST_F(OwnDaemon, ARecordThatNoLongerNamesTheDaemonLeavesEveryProcessAlone) {
    const pid_t pid = start_own();
    const Record good = *stored();
    auto sleeper = process::Child::start(process::Command("/bin/sleep", {"30"}));
    ASSERT_TRUE(sleeper);
    // The start returns as the exec begins; the new program's facts show a moment later.
    auto sleeper_facts = seen(static_cast<Pid>(sleeper->pid()));
    for (int i = 0; !sleeper_facts && i < 2000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sleeper_facts = seen(static_cast<Pid>(sleeper->pid()));
    }
    ASSERT_TRUE(sleeper_facts);

    struct Case {
        const char* what;
        std::function<void(Record&)> change;
    };
    const Case cases[] = {
        {"restarted: same pid, another start", [](Record& r) { r.start = "1"; }},
        {"another command line", [](Record& r) { r.command += " --other"; }},
        {"another program took the pid",
         [&](Record& r) {
             r.pid = static_cast<Pid>(sleeper->pid());
             r.start = sleeper_facts->start;
             r.command = sleeper_facts->command;
         }},
        {"socket of another folder", [&](Record& r) { r.socket = (root() / "daemon.sock").string(); }},
        {"folder that is not a data folder", [&](Record& r) { r.data_dir = root().string(); }},
        {"another schema", [](Record& r) { r.schema = "corvex-code.own-daemon/2"; }},
    };
    for (const auto& c : cases) {
        Record r = good;
        c.change(r);
        ASSERT_TRUE(state_file::write_json(record_path(), r.to_json()));
        EXPECT_EQ(stop_on_exit(), Stop::LeftAlone) << c.what;
        EXPECT_FALSE(fs::exists(record_path())) << c.what;
        EXPECT_TRUE(running(pid)) << c.what;
        EXPECT_TRUE(running(sleeper->pid())) << c.what;
    }

    // The pid file names another process than the record.
    test::write_file(fake->data_dir() / "daemon.pid", std::to_string(sleeper->pid()));
    ASSERT_TRUE(state_file::write_json(record_path(), good.to_json()));
    EXPECT_EQ(stop_on_exit(), Stop::LeftAlone);
    EXPECT_TRUE(running(pid));
    EXPECT_TRUE(fake->requests_to("/v1/shutdown").empty());
}

TEST_F(OwnDaemon, ALinkedOrDamagedRecordIsNotActedOn) {
    const pid_t pid = start_own();
    const fs::path copy = root() / "copy.json";
    fs::copy_file(record_path(), copy);
    fs::remove(record_path());
    fs::create_symlink(copy, record_path());
    EXPECT_EQ(stop_on_exit(), Stop::RecordUnreadable);
    EXPECT_TRUE(fs::is_symlink(record_path())) << "left in place";
    EXPECT_TRUE(running(pid));

    fs::remove(record_path());
    test::write_file(record_path(), "{\"schema\": \"corvex-code.own-daemon/1\"");
    EXPECT_EQ(stop_on_exit(), Stop::NothingRecorded);
    EXPECT_FALSE(fs::exists(record_path()));

    test::write_file(record_path(), std::string(kRecordLimit + 1, ' '));
    EXPECT_EQ(stop_on_exit(), Stop::RecordUnreadable);
    EXPECT_TRUE(fs::exists(record_path()));
    EXPECT_TRUE(running(pid));
    EXPECT_TRUE(fake->requests_to("/v1/shutdown").empty());
}

TEST_F(OwnDaemon, NoRecordWhenTheAnnouncedPidDisagreesWithThePidFile) {
    fake->scenario({{"cli", Json::array({{{"args", {"serve", "--daemon"}}, {"builtin", true}, {"announce_pid", 4242}}})}});
    ASSERT_TRUE(instance::channel_with(instance::Wait::Yes));
    EXPECT_TRUE(running(newest_service()));
    EXPECT_FALSE(fs::exists(record_path()));
}

TEST_F(OwnDaemon, OnlyANewDaemonOfTheBoundFolderIsRecorded) {
    const fs::path folder = fake->data_dir();
    const fs::path sock = folder / "daemon.sock";
    const Seen daemon{.start = "5000", .command = "/usr/bin/cor-vex serve --_foreground-daemon"};
    const Snap now{.folder = folder, .pid = 4242, .seen = daemon};
    const Record expected{.schema = std::string(kSchema), .pid = 4242, .socket = sock.string(),
                          .data_dir = folder.string(), .start = "5000", .command = daemon.command};
    struct Case {
        const char* what;
        bool serve_ok;
        Snap now;
        std::optional<Snap> before;
        fs::path socket;
        std::optional<fs::path> bound;
        bool recorded;
    };
    const Case cases[] = {
        {"new daemon", true, now, std::nullopt, sock, folder, true},
        {"restarted under the same pid", true, now, Snap{folder, 4242, {"4000", daemon.command}}, sock, folder, true},
        {"another pid than before", true, now, Snap{folder, 4100, daemon}, sock, folder, true},
        {"the daemon that ran before", true, now, Snap{folder, 4242, daemon}, sock, folder, false},
        {"the start run failed", false, now, std::nullopt, sock, folder, false},
        {"pid 1", true, Snap{folder, 1, daemon}, std::nullopt, sock, folder, false},
        {"not the daemon's command", true, Snap{folder, 4242, {"5000", "/usr/bin/cor-vex serve"}}, std::nullopt, sock,
         folder, false},
        {"socket of another folder", true, now, std::nullopt, root() / "daemon.sock", folder, false},
        {"folder not bound", true, now, std::nullopt, sock, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto rec = record_for(c.serve_ok, c.now, c.before, c.socket, c.bound);
        EXPECT_EQ(rec.has_value(), c.recorded) << c.what;
        if (rec) {
            EXPECT_EQ(*rec, expected) << c.what;
        }
    }
    EXPECT_EQ(bind_dir(folder, {root(), folder}), folder);
    EXPECT_EQ(bind_dir(folder, {root()}), std::nullopt);
    fs::create_directory_symlink(folder, root() / "linked");
    EXPECT_EQ(bind_dir(root() / "linked", {root() / "linked"}), std::nullopt);
}

TEST_F(OwnDaemon, TheStopperSubProgramAlwaysExitsZero) {
    auto stopper = [&] {
        process::Command c(CORVEX_BINARY, {"stop-own-daemon", app_data().string()});
        auto out = off_main::output_within(std::move(c), 30s);
        EXPECT_TRUE(out) << (out ? "" : out.error().message);
        return out ? out->status.code : -1;
    };
    EXPECT_EQ(stopper(), 0) << "no record";
    EXPECT_TRUE(fs::is_empty(app_data()));

    const pid_t pid = start_own();
    ASSERT_TRUE(fs::exists(record_path()));
    EXPECT_EQ(stopper(), 0);
    EXPECT_FALSE(running(pid));
    EXPECT_FALSE(fs::exists(record_path()));
}

}  // namespace
}  // namespace corvex::own_daemon
