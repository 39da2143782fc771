/*
 * Layers a scripted cor-vex program and fresh link state over the sshd fixture. Set-up runs the
 * base first and tear-down runs it last, because the steps in between use `sshd`.
 */
#include "support/companion_host.hpp"

#include <filesystem>

#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"

namespace corvex::test {

void CompanionHostTest::SetUp() {
    SshdTest::SetUp();
    hostfs::testing::reset();
    fs::create_directories(sshd->host_bin());
    companion(fake_command());
}

void CompanionHostTest::TearDown() {
    remote::disconnect(sshd->alias());
    hostfs::testing::reset();
    SshdTest::TearDown();
}

std::string CompanionHostTest::host(const std::string& name) const { return (sshd->host_home() / name).string(); }

void CompanionHostTest::companion(const std::string& command) const {
    // The paths stand inside single quotes and so must not contain one. Both variables prefix
    // `command` on its own line, putting them in its environment.
    write_file(sshd->host_bin() / "cor-vex", "#!/bin/sh\nCOR_VEX_FAKE_SCENARIO='" + host("cor-vex.json") +
                                                 "' COR_VEX_FAKE_LOG='" + host("cor-vex.log") + "' " + command + "\n");
    fs::permissions(sshd->host_bin() / "cor-vex", fs::perms::owner_all);
}

std::string CompanionHostTest::fake_command() { return "exec '" + FakeCorvex::source().string() + "' \"$@\""; }

}  // namespace corvex::test
