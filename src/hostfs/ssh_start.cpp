#include "hostfs/ssh_start.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace corvex::hostfs {
namespace {

std::mutex g_ssh_mutex;
std::optional<std::string> g_ssh_path;  // guarded by g_ssh_mutex

bool regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// The errno inside an "(os error N)" sentence, or 0.
int os_error(std::string_view message) {
    auto at = message.rfind("(os error ");
    if (at == std::string_view::npos) return 0;
    auto digits = message.substr(at + 10);
    auto end = digits.find(')');
    auto n = text::parse_u64(digits.substr(0, end));
    return n && *n < 4096 ? static_cast<int>(*n) : 0;
}

}  // namespace

bool alias_ok(std::string_view alias) {
    if (alias.empty() || alias.size() > 128 || alias.front() == '-') return false;
    // Aliases name folders under <data>/remote: "." and ".." would leave them.
    if (alias == "." || alias == "..") return false;
    for (char c : alias) {
        if (!text::is_ascii_alnum(c) && c != '.' && c != '_' && c != '-' && c != '@') return false;
    }
    return true;
}

const std::vector<std::string>& ssh_options() {
    static const std::vector<std::string> args = {
        "-o", "BatchMode=yes",         "-o", "StrictHostKeyChecking=yes", "-o", "ControlMaster=no",
        "-o", "ControlPath=none",      "-o", "ServerAliveInterval=15",    "-o", "ServerAliveCountMax=3",
        "-o", "ConnectTimeout=10",     "-o", "ExitOnForwardFailure=no",   "-a", "-x"};
    return args;
}

std::string openssh_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        std::string folder(utf8::trim(entry));
        while (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') folder = folder.substr(1, folder.size() - 2);
        while (!folder.empty() && folder.back() == '/') folder.pop_back();
        if (folder.empty() || folder.front() != '/') continue;
        std::string candidate = folder + "/" + std::string(name);
        if (regular_file(candidate)) return candidate;
    }
    return "/usr/bin/" + std::string(name);
}

std::string ssh_path() {
    std::lock_guard lock(g_ssh_mutex);
    if (!g_ssh_path) g_ssh_path = openssh_path("ssh");
    return *g_ssh_path;
}

process::Command ssh() { return process::Command(ssh_path(), ssh_options()); }

std::string explain_spawn(std::string_view program, const Error& error) {
    const int err = os_error(error.message);
    if (err == ENOENT) {
        return "The OpenSSH client is not installed on this computer. Install the openssh-client package, then try "
               "again.";
    }
    if (err == EACCES || err == EPERM) return fmt::format("This computer does not let the app start {}.", program);
    return fmt::format("{} could not be started on this computer ({}).", program,
                       err ? text::lower_ascii(std::string_view(::strerror(err))) : error.message);
}

Result<process::Command> ssh_command(const std::string& alias, const std::string& remote) {
    process::Command command = ssh();
    command.args.insert(command.args.end(), {"-T", alias, "--", remote});
    return command;
}

std::string ssh_spawn_error(const Error& error) { return explain_spawn("ssh", error); }

namespace testing {

void forget_ssh_path() {
    std::lock_guard lock(g_ssh_mutex);
    g_ssh_path.reset();
}

}  // namespace testing

}  // namespace corvex::hostfs
