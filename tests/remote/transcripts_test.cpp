#include "remote/transcripts.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "support/fixtures.hpp"

namespace corvex::remote {
namespace {

// A host's files served from a local folder standing for its home; every
// read is logged, and the host can be taken offline.
class FakePlace {
public:
    fs::path m_home;
    bool offline = false;
    // The home folder stays known while offline, as the host link keeps it.
    bool keeps_home = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;

    HostFiles files() {
        HostFiles f;
        auto gone = [this] { return std::string("offline: h is not reachable"); };
        f.home = [this, gone]() -> std::expected<std::string, std::string> {
            if (offline && !keeps_home) return std::unexpected(gone());
            return m_home.string();
        };
        f.stat = [this, gone](const std::string& p) -> std::expected<std::optional<HostFiles::Meta>, std::string> {
            if (offline) return std::unexpected(gone());
            return meta(p);
        };
        f.list_dirs = [this, gone](const std::string& p) -> std::expected<std::vector<std::string>, std::string> {
            if (offline) return std::unexpected(gone());
            std::vector<std::string> out;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(p, ec))
                if (e.is_directory()) out.push_back(e.path().filename().string());
            return out;
        };
        f.stat_many = [this, gone](const std::vector<std::string>& ps)
            -> std::expected<std::vector<std::optional<HostFiles::Meta>>, std::string> {
            if (offline) return std::unexpected(gone());
            std::vector<std::optional<HostFiles::Meta>> out;
            for (const auto& p : ps) out.push_back(meta(p));
            return out;
        };
        f.read = [this, gone](const std::string& p, std::uint64_t off, std::uint64_t max)
            -> std::expected<std::string, std::string> {
            if (offline) return std::unexpected(gone());
            reads.emplace_back(off, max);
            std::ifstream in(p, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(off));
            std::string out(max, '\0');
            in.read(out.data(), static_cast<std::streamsize>(max));
            out.resize(static_cast<std::size_t>(in.gcount()));
            return out;
        };
        return f;
    }

private:
    static std::optional<HostFiles::Meta> meta(const std::string& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return std::nullopt;
        return HostFiles::Meta{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
                               S_ISDIR(st.st_mode)};
    }
};

class Mirror : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        testing::forget_found();
        place.m_home = host_home();
    }
    fs::path host_home() const { return root() / "host"; }
    fs::path host_file() const { return host_home() / ".claude/projects/-w-app/" / (std::string(kId) + ".jsonl"); }
    void host_write(const std::string& bytes, bool append = false) {
        fs::create_directories(host_file().parent_path());
        std::ofstream f(host_file(), std::ios::binary | (append ? std::ios::app : std::ios::trunc));
        f << bytes;
    }
    std::string mirrored() { return test::read_file(mirror_file()); }
    fs::path mirror_file() const {
        return app_data() / "remote/h/projects/-w-app" / (std::string(kId) + ".jsonl");
    }
    std::string off() { return test::read_file(mirror_file().parent_path() / (std::string(kId) + ".off")); }
    std::string sync() {
        auto r = sync_with(place.files(), "h", "/w/app", kId);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r && *r ? (*r)->string() : "";
    }

    static constexpr std::string_view kId = "0123abcd-EF";
    FakePlace place;
};

TEST_F(Mirror, GrowsByCompleteLinesAndStartsAgainWhenTheHostFileShrinks) {
    host_write("{\"a\":1}\n{\"b\":");
    EXPECT_EQ(sync(), mirror_file().string());
    EXPECT_EQ(mirrored(), "{\"a\":1}\n");
    EXPECT_EQ(off(), "8");
    host_write("2}\n{\"c\":3}\n", true);
    sync();
    EXPECT_EQ(mirrored(), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
    EXPECT_EQ(place.reads.back().first, 0u);  // the seam before offset 8 is read again
    const auto reads = place.reads.size();
    sync();  // nothing new: no read at all
    EXPECT_EQ(place.reads.size(), reads);

    host_write("{\"z\":9}\n");  // truncated below the offset
    sync();
    EXPECT_EQ(mirrored(), "{\"z\":9}\n");
    EXPECT_EQ(off(), "8");
}

TEST_F(Mirror, AReplacedHostFileAtLeastAsLongIsNotSplicedOn) {
    host_write("{\"old\":1}\n");
    sync();
    host_write("{\"new\":22222}\n{\"new\":3}\n");
    sync();
    EXPECT_EQ(mirrored(), "{\"new\":22222}\n{\"new\":3}\n");
    // Same length, same offset: the changed time makes the seam be checked.
    host_write("{\"NEW\":22222}\n{\"NEW\":3}\n");
    struct timespec later[2] = {{0, UTIME_NOW}, {4102444800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host_file().c_str(), later, 0), 0);
    sync();
    EXPECT_EQ(mirrored(), "{\"NEW\":22222}\n{\"NEW\":3}\n");
}

TEST_F(Mirror, LongTranscriptStartsAtItsLast16MiB) {
    // 20 MiB of 100-byte lines: the read starts 4 MiB in, mid-line.
    std::string line(99, 'x');
    line += '\n';
    std::string all;
    while (all.size() < (std::size_t{20} << 20)) all += line;
    host_write(all + "{\"partial\":");
    sync();
    const std::uint64_t size = all.size() + 11;
    ASSERT_FALSE(place.reads.empty());
    EXPECT_EQ(place.reads.front(), (std::pair<std::uint64_t, std::uint64_t>(size - kMirrorStart, kMirrorRead)));
    const std::uint64_t first_whole = ((size - kMirrorStart) / 100 + 1) * 100;
    EXPECT_EQ(off(), std::to_string(all.size()));
    EXPECT_EQ(fs::file_size(mirror_file()), all.size() - first_whole);
}

TEST_F(Mirror, MarkerOfflineAndMissing) {
    // No transcript on the host.
    fs::create_directories(host_home() / ".claude/projects");
    auto none = sync_with(place.files(), "h", "/w/app", kId);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // Found in another project folder, then remembered.
    fs::create_directories(host_home() / ".claude/projects/other");
    test::write_file(host_home() / ".claude/projects/other" / (std::string(kId) + ".jsonl"), "{\"o\":1}\n");
    EXPECT_EQ(sync(), mirror_file().string());
    EXPECT_EQ(mirrored(), "{\"o\":1}\n");

    // A mirror without the marker is fetched again from the start.
    fs::remove(mirror_file().parent_path() / (std::string(kId) + ".v3"));
    test::write_file(mirror_file(), "junk\n");
    sync();
    EXPECT_EQ(mirrored(), "{\"o\":1}\n");

    place.offline = true;
    EXPECT_EQ(sync(), mirror_file().string());
    fs::remove(mirror_file());
    EXPECT_EQ(sync_with(place.files(), "h", "/w/app", kId).error().message, "offline: h is not reachable");
    EXPECT_EQ(sync_with(place.files(), "-h", "/w/app", kId).error().message, "invalid host or session");
    EXPECT_EQ(sync_with(place.files(), "h", "/w/app", "abg").error().message, "invalid host or session");
    EXPECT_EQ(sync_transcript("h", "/w/app", kId).error().message, "offline: h is not reachable");
    EXPECT_FALSE(transcript_exists("h", "/w/app", kId));
}

// A host that answers its home from memory but cannot be asked for the file
// is offline, not a host without the transcript: the error reaches the
// caller, who falls back to a copy or says so.
TEST_F(Mirror, AKnownHomeDoesNotHideAnOfflineHost) {
    host_write("{\"a\":1}\n");
    place.offline = true;
    place.keeps_home = true;
    auto r = sync_with(place.files(), "h", "/w/app", kId);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "offline: h is not reachable");
    place.offline = false;
    EXPECT_EQ(sync(), mirror_file().string());
    place.offline = true;
    EXPECT_EQ(sync(), mirror_file().string()) << "the copy serves while offline";
}

}  // namespace
}  // namespace corvex::remote
