#include "remote/suggestions.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"
#include "platform/shellenv.hpp"
#include "remote/remote.hpp"

namespace corvex::machines {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> suggest_path_value() {
    if (auto env = shellenv::login_env()) {
        if (auto it = env->find("PATH"); it != env->end()) return it->second;
    }
    if (const char* p = std::getenv("PATH")) return std::string(p);
    return std::nullopt;
}

std::optional<fs::path> suggest_tailscale_program() {
    auto path = suggest_path_value();
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (entry.empty() || entry.front() != '/') continue;
        fs::path candidate = fs::path(std::string(entry)) / "tailscale";
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::string suggest_lower(std::string_view s) { return text::lower_ascii(s); }

}  // namespace

std::optional<std::string> text(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string_view t = utf8::trim(it->get_ref<const std::string&>());
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

TailscaleState read_status(std::string_view output) {
    TailscaleState st;
    const std::string lossy = utf8::lossy(output);
    auto trimmed = utf8::trim(lossy);
    if (trimmed.empty()) {
        st.state = "stopped";
        st.note = "Tailscale is not running.";
        return st;
    }
    auto doc = parse_json(trimmed);
    if (!doc) {
        st.state = "error";
        st.note = "Tailscale gave no status: " + doc.error().message;
        return st;
    }
    if (doc->is_object()) {
        if (auto b = doc->find("BackendState"); b != doc->end() && b->is_string() && *b != "Running") {
            st.state = "stopped";
            st.note = "Tailscale is " + suggest_lower(b->get<std::string>()) + ".";
            return st;
        }
    }
    st.state = "ok";
    if (!doc->is_object()) return st;
    auto peers = doc->find("Peer");
    if (peers == doc->end() || !peers->is_object()) return st;
    for (const auto& [key, peer] : peers->items()) {
        TailscalePeer p;
        p.dns = text(peer, "DNSName");
        auto host = text(peer, "HostName");
        if (host) {
            p.name = *host;
        } else if (p.dns) {
            p.name = p.dns->substr(0, p.dns->find('.'));
        } else {
            continue;
        }
        if (peer.is_object()) {
            if (auto ips = peer.find("TailscaleIPs"); ips != peer.end() && ips->is_array()) {
                for (const auto& ip : *ips) {
                    if (ip.is_string()) {
                        p.ip = ip.get<std::string>();
                        break;
                    }
                }
            }
            auto online = peer.find("Online");
            p.online = online != peer.end() && online->is_boolean() && online->get<bool>();
        }
        p.os = text(peer, "OS");
        st.peers.push_back(std::move(p));
    }
    std::stable_sort(st.peers.begin(), st.peers.end(), [](const TailscalePeer& a, const TailscalePeer& b) {
        if (a.online != b.online) return a.online;
        return suggest_lower(a.name) < suggest_lower(b.name);
    });
    return st;
}

TailscaleState tailscale(std::chrono::milliseconds limit) {
    TailscaleState st;
    auto program = suggest_tailscale_program();
    if (!program) return st;
    process::Command c(program->string(), {"status", "--json"});
    auto out = off_main::output_within(std::move(c), limit, {.out_limit = 16u << 20, .input = std::nullopt});
    if (!out) {
        st.state = "error";
        if (out.error().message.starts_with("timed out after")) {
            st.note = "Tailscale did not answer.";
        } else {
            st.note = "Tailscale did not start: " + out.error().message;
        }
        return st;
    }
    if (out->out_too_large) {
        st.state = "error";
        st.note = "Tailscale gave no status: its answer was larger than 16 MiB.";
        return st;
    }
    return read_status(out->out);
}

Json Suggestions::to_json() const {
    Json peers = Json::array();
    for (const auto& p : tailscale.peers) {
        Json j = Json::object();
        j["name"] = p.name;
        if (p.dns) j["dns"] = *p.dns;
        if (p.ip) j["ip"] = *p.ip;
        if (p.os) j["os"] = *p.os;
        j["online"] = p.online;
        peers.push_back(std::move(j));
    }
    Json ts = Json::object();
    ts["state"] = tailscale.state;
    ts["peers"] = std::move(peers);
    if (tailscale.note) ts["note"] = *tailscale.note;
    Json out = Json::object();
    out["ssh"] = ssh.to_json();
    out["tailscale"] = std::move(ts);
    return out;
}

Suggestions suggestions() {
    Suggestions s;
    s.ssh = scan_ssh(platform::home());
    std::erase_if(s.ssh.hosts, [](const SshHost& h) { return !remote::alias_ok(h.alias); });
    s.tailscale = tailscale();
    return s;
}

}  // namespace corvex::machines
