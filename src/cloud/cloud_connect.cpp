#include "cloud/cloud_connect.hpp"

#include <chrono>
#include <thread>

#include "base/utf8.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"

namespace corvex::cloud_connect {

std::atomic<std::uint64_t> STOPPED{0};
std::atomic<bool> RUNNING{false};

namespace {
using namespace std::chrono_literals;
constexpr std::chrono::nanoseconds kTurnWait = 3s;
constexpr std::chrono::nanoseconds kTurnStep = 20ms;
std::atomic<std::int64_t> g_turn_wait{0};
}  // namespace

void raise_stop(std::uint64_t run) {
    std::uint64_t seen = STOPPED.load();
    // compare_exchange reloads `seen` on failure, so a concurrent higher value ends the loop.
    while (seen < run && !STOPPED.compare_exchange_weak(seen, run)) {
    }
}

std::optional<std::string> clean_label(std::string_view text) {
    const std::string decoded = utf8::lossy(text);
    std::string kept;
    std::size_t pos = 0;
    while (auto c = utf8::next(decoded, pos)) {
        if (!utf8::is_control(*c)) utf8::append(kept, *c);
    }
    const std::string_view trimmed = utf8::trim(kept);
    std::string first;
    std::size_t count = 0;
    pos = 0;
    while (count < 64) {
        auto c = utf8::next(trimmed, pos);
        if (!c) break;
        utf8::append(first, *c);
        ++count;
    }
    const std::string_view label = utf8::trim(first);
    if (label.empty() || label.front() == '-') return std::nullopt;
    return std::string(label);
}

std::optional<std::string> device_label() {
    if (auto name = platform::env_text("COMPUTERNAME")) {
        if (auto label = clean_label(*name)) return label;
    }
    process::Command command("hostname");
    auto ran = off_main::output_within(std::move(command), std::chrono::seconds(5));
    if (!ran || !ran->status.success()) return std::nullopt;
    const std::string out = utf8::lossy(ran->out);
    std::string_view line = std::string_view(out).substr(0, out.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim(line);
    return clean_label(line.substr(0, line.find('.')));
}

bool take_turn(std::atomic<bool>& flag, std::chrono::nanoseconds wait) {
    const auto began = std::chrono::steady_clock::now();
    while (flag.exchange(true)) {
        if (std::chrono::steady_clock::now() - began >= wait) return false;
        std::this_thread::sleep_for(kTurnStep);
    }
    return true;
}

Running::~Running() {
    if (m_held) RUNNING.store(false);
}

std::optional<Running> turn() {
    const auto set = g_turn_wait.load();
    if (!take_turn(RUNNING, set > 0 ? std::chrono::nanoseconds(set) : kTurnWait)) return std::nullopt;
    return std::optional<Running>(Running(true));
}

process::Command connect_command(const std::filesystem::path& exe, const std::filesystem::path& folder,
                                 const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env) {
    process::Command command(exe.string(), args);
    for (const auto& [name, value] : env) command.set_env(name, value);
    // The enrolment token is handed over on standard input by the runs that need it, never inherited.
    command.unset_env("COR_VEX_CLOUD_ENROLLMENT_TOKEN");
    command.set_env("NO_COLOR", "1");
    command.set_env("COR_VEX_LOG", "error");
    command.set_env(std::string(kLogFilterVar), "error");
    command.set_env("COR_VEX_NO_BROWSER", "1");
    command.cwd = folder;
    command.in = process::Stdio::null();
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::pipe();
    command.group = process::Group::NewGroup;
    return command;
}

std::filesystem::path run_dir() {
    if (auto home = platform::home_var_os(); home && home->is_absolute()) {
        std::error_code ec;
        if (std::filesystem::is_directory(*home, ec)) return *home;
    }
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : tmp;
}

namespace testing {
void set_turn_wait(std::chrono::nanoseconds wait) { g_turn_wait = wait.count(); }
}  // namespace testing

}  // namespace corvex::cloud_connect
