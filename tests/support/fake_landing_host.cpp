/*
 * Runs the fake host program as child processes and learns each one's port from the first line it
 * prints. run() and team() build an argument list for start(), which keeps the child in m_servers
 * until stop_all() or the destructor ends it. Test and servers share two files in m_dir:
 * scenario() writes scenario.json, and requests() reads requests.jsonl. write_status() instead
 * runs the program once, waits for it and keeps nothing.
 */
#include "support/fake_landing_host.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "platform/off_main.hpp"
#include "support/build_paths.hpp"
#include "support/fixtures.hpp"

namespace corvex::test {

namespace fs = std::filesystem;

namespace {

// The port line the fake prints once it listens; it prints it before
// serving, so waiting on the pipe waits on that event.
std::string fake_host_port_line(process::Child& child) {
    std::string got;
    // The deadline is looked at between polls of at most 200 ms, so a child that stays silent
    // holds the test for little more than 20 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{child.stdout_fd().get(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[64];
        const ssize_t n = ::read(child.stdout_fd().get(), buf, sizeof buf);
        // End of file means the child closed its output or died: stop here instead of waiting out
        // the deadline.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    // Without a newline, find() gives npos and substr() returns all that came, perhaps nothing;
    // start() judges it by parsing.
    return got.substr(0, got.find('\n'));
}

}  // namespace

// The folder is made from m_dir, since `dir` has been moved from by then.
FakeLandingHost::FakeLandingHost(fs::path dir) : m_dir(std::move(dir)) { fs::create_directories(m_dir); }

FakeLandingHost::~FakeLandingHost() { stop_all(); }

fs::path FakeLandingHost::program() { return fs::path(CORVEX_SOURCE_DIR) / "tests" / "fakes" / "corvex-host"; }

std::string FakeLandingHost::token() { return "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef"; }

std::uint16_t FakeLandingHost::start(std::vector<std::string> args) {
    process::Command cmd(program().string(), std::move(args));
    cmd.out = process::Stdio::pipe();
    auto child = process::Child::start(std::move(cmd));
    if (!child) {
        ADD_FAILURE() << "the fake Landing host did not start: " << child.error().message;
        return 0;
    }
    // Stored before the port is read, so that stop_all() also ends a child that printed no usable
    // port.
    m_servers.push_back(std::make_unique<process::Child>(std::move(*child)));
    const auto port = text::parse_u64(fake_host_port_line(*m_servers.back()));
    // Zero is refused because callers read it as "did not start"; 65536 would wrap to 0 in the
    // cast below.
    if (!port || *port == 0 || *port > 65535) {
        ADD_FAILURE() << "the fake Landing host printed no port";
        return 0;
    }
    return static_cast<std::uint16_t>(*port);
}

std::uint16_t FakeLandingHost::run(const fs::path& state_dir, RunOptions options) {
    std::vector<std::string> args = {"run", state_dir.string(), (m_dir / "scenario.json").string(),
                                     (m_dir / "requests.jsonl").string(), "--port", std::to_string(options.port)};
    if (options.as_nobody) args.push_back("--as-nobody");
    return start(std::move(args));
}

std::uint16_t FakeLandingHost::team() {
    return start({"team", (m_dir / "scenario.json").string(), (m_dir / "requests.jsonl").string()});
}

void FakeLandingHost::stop_all() {
    for (auto& s : m_servers) s->terminate(std::chrono::milliseconds(500));
    // Emptying the list lets the destructor call this again after a test has, and leaves run() and
    // team() usable.
    m_servers.clear();
}

void FakeLandingHost::scenario(const Json& scenario) const { write_file(m_dir / "scenario.json", scenario.dump()); }

std::vector<Json> FakeLandingHost::requests() const {
    std::vector<Json> out;
    const fs::path log = m_dir / "requests.jsonl";
    // No log yet counts as no requests, so a test may ask before the first one arrives.
    if (!fs::exists(log)) return out;
    const std::string text = read_file(log);
    for (auto line : text::lines(text))
        if (!line.empty()) out.push_back(Json::parse(line));
    return out;
}

void FakeLandingHost::write_status(const fs::path& path, const std::string& doc, double mtime) const {
    fs::create_directories(path.parent_path());
    process::Command cmd(program().string(), {"status", path.string(), fmt::format("{:.6f}", mtime)});
    off_main::Options options;
    options.input = doc;
    auto ran = off_main::output_within(std::move(cmd), std::chrono::seconds(20), std::move(options));
    // ASSERT_TRUE leaves only this function; the calling test goes on with the failure recorded.
    ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().message);
}

}  // namespace corvex::test
