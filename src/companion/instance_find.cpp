#include "companion/instance_find.hpp"

#include <mutex>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "companion/instance.hpp"
#include "companion/instance_http.hpp"
#include "platform/platform.hpp"

namespace corvex::instance {

using namespace std::chrono_literals;

namespace {

std::mutex g_print_lock;
std::optional<bool> g_knows_print;  // guarded by g_print_lock; set once per process

std::optional<fs::path> absolute_var(std::string_view name) {
    auto v = var(name);
    if (!v) return std::nullopt;
    fs::path p(*v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

bool accepts(const fs::path& socket) { return connect(socket, 2s).has_value(); }

}  // namespace

std::vector<fs::path> data_dirs() {
    if (auto own = absolute_var("COR_VEX_DATA_DIR")) return {*own};
    const fs::path home = platform::home();
    const fs::path config = absolute_var("XDG_CONFIG_HOME").value_or(home / ".config");
    const fs::path data = absolute_var("XDG_DATA_HOME").value_or(home / ".local" / "share");
    return {home / ".cor-vex", config / "cor-vex", data / "cor-vex"};
}

std::vector<fs::path> pid_dirs() { return data_dirs(); }

bool lists_print_socket(std::string_view out, std::string_view err) {
    return out.find("--print-socket") != std::string_view::npos ||
           err.find("--print-socket") != std::string_view::npos;
}

bool knows_print_socket() {
    std::lock_guard lock(g_print_lock);
    if (!g_knows_print) {
        auto run = run_binary({"serve", "--help"}, 5s);
        g_knows_print = run && lists_print_socket(run->out, run->err);
    }
    return *g_knows_print;
}

std::optional<Printed> parse_print_socket(std::string_view out) {
    std::vector<std::string_view> lines;
    for (size_t pos = 0;;) {
        size_t nl = out.find('\n', pos);
        lines.push_back(out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = utf8::trim(*it);
        if (line.empty()) continue;
        auto doc = parse_json(line);
        if (!doc) continue;
        if (!doc->is_object()) return std::nullopt;
        auto kind = doc->find("kind");
        auto socket = doc->find("socket");
        if (kind == doc->end() || *kind != "service.socket" || socket == doc->end() || !socket->is_string()) {
            return std::nullopt;
        }
        auto listening = doc->find("listening");
        return Printed{.socket = fs::path(socket->get<std::string>()),
                       .listening = listening != doc->end() && listening->is_boolean() && listening->get<bool>()};
    }
    return std::nullopt;
}

Found listening_socket() {
    for (const auto& folder : data_dirs()) {
        fs::path candidate = folder / "daemon.sock";
        std::error_code ec;
        if (auto st = fs::status(candidate, ec); ec || !fs::exists(st)) continue;
        if (accepts(candidate)) return Found{.path = candidate, .printed = std::nullopt};
    }
    // This system has no named pipes; the companion itself is asked next.
    if (!knows_print_socket()) return {};
    auto run = run_binary({"serve", "--print-socket", "--json"}, 4s);
    if (!run) return {};
    auto printed = parse_print_socket(run->out);
    if (!printed) return {};
    if (printed->listening && accepts(printed->socket)) return Found{.path = printed->socket, .printed = printed};
    return Found{.path = std::nullopt, .printed = printed};
}

namespace testing::detail {
void reset_find() {
    std::lock_guard lock(g_print_lock);
    g_knows_print.reset();
}
}  // namespace testing::detail

}  // namespace corvex::instance
