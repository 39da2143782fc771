// The media tests' fixture: a private home and data folder, the shared fake
// companion on the login shell's PATH (its command line answers; a test
// starts the service when it wants it), and the media module's tokens and
// data folder forgotten before and after.
#pragma once

#include <gtest/gtest.h>

#include "companion/companion_fixture.hpp"
#include "companion/instance_channel.hpp"
#include "hostfs/hostfs.hpp"
#include "media/tokens.hpp"
#include "support/fixtures.hpp"

namespace corvex::media {

class MediaTest : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        testing::reset();
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        instance::set_held(true);
        fs::create_directories(root() / "proj");
        proj = fs::canonical(root() / "proj");
        fs::create_directories(root() / "data");
        data = fs::canonical(root() / "data");
        init(data);
    }
    void TearDown() override {
        testing::reset();
        CompanionTest::TearDown();
    }
    // How many `ctx_read` runs of the command line the fake saw.
    int reads() const {
        int n = 0;
        for (const auto& argv : fake->runs()) n += argv.size() > 1 && argv[0] == "call" && argv[1] == "ctx_read";
        return n;
    }

    fs::path proj;
    fs::path data;
    const hostfs::At here = *hostfs::At::of(std::nullopt);
};

// A PNG signature and some bytes: binary to the companion, as images are.
inline std::string png_bytes(std::size_t size = 64) {
    std::string bytes = "\x89PNG\r\n\x1a\n";
    bytes.resize(size, '\0');
    return bytes;
}

}  // namespace corvex::media
