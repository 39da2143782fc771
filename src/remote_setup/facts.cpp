/*
 * Asks a host about itself with one shell script and turns the answer into Facts, so a single
 * connection is enough for the whole picture. The script prints an "@@name" line before each
 * probe, remote::sections splits the output by those names, and parse_facts reads the sections by
 * the same names, so a probe renamed on one side must be renamed on the other. A probe that prints
 * nothing leaves its fact at none, false or empty instead of failing the rest. The folder setup
 * uses the same kind of marker to prove that its commands ran through.
 */
#include "remote_setup/facts.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "remote/legacy.hpp"
#include "remote/runner.hpp"

namespace corvex::remote_setup {
namespace {

using namespace std::chrono_literals;

// A missing section and a blank one both give none. On a host without node the marker is still
// printed but nothing follows it, so node becomes none.
std::optional<std::string> facts_sec(const std::map<std::string, std::string>& s, const std::string& name) {
    auto it = s.find(name);
    if (it == s.end()) return std::nullopt;
    auto t = utf8::trim(it->second);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The words are views into t, so the text must outlive them; runs of white space give no empty
// words.
std::vector<std::string_view> facts_words(std::string_view t) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && text::is_ascii_space(t[i])) ++i;
        std::size_t start = i;
        while (i < t.size() && !text::is_ascii_space(t[i])) ++i;
        if (i > start) out.push_back(t.substr(start, i - start));
    }
    return out;
}

template <class T>
Json facts_opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::string facts_script() {
    // This part does not go through fmt, so its shell braces stand single, while those in the part
    // below are doubled. ldd's error output is merged in because musl's ldd prints its banner
    // there. df -P keeps the entry on one line and -k counts in KiB, and tail drops the heading.
    std::string s =
        "echo @@user; id -un\n"
        "echo @@uid; id -u\n"
        "echo @@groups; id -Gn\n"
        "echo @@kernel; uname -sr\n"
        "echo @@libc; (ldd --version 2>&1 | head -1)\n"
        "echo @@df; df -Pk \"$HOME\" 2>/dev/null | tail -1\n"
        "echo @@node; node --version 2>/dev/null\n"
        "echo @@nvm; [ -s \"$HOME/.nvm/nvm.sh\" ] && echo yes\n"
        "echo @@py; python3 --version 2>/dev/null\n"
        "echo @@curl; command -v curl >/dev/null && echo yes\n"
        "echo @@pkg; for p in apt-get dnf yum apk pacman zypper brew; do command -v $p >/dev/null 2>&1 && { echo $p; "
        "break; }; done\n"
        "echo @@linger; loginctl show-user \"$(id -un)\" -p Linger --value 2>/dev/null\n"
        "echo @@limits; systemctl show \"user-$(id -u).slice\" -p MemoryMax -p CPUQuotaPerSecUSec --value 2>/dev/null "
        "| tr '\\n' ' '\n"
        "echo @@hostname; hostname 2>/dev/null\n";
    // src answers yes only when ~/src and one of the two other folders exist. For orch the current
    // folder name wins over the legacy one when both are there.
    s += fmt::format(
        "echo @@src; [ -d \"$HOME/src\" ] && {{ [ -d \"$HOME/{0}\" ] || [ -d \"$HOME/{1}\" ]; }} && echo yes\n"
        "echo @@orch; if [ -d \"$HOME/{0}\" ]; then echo {0}; elif [ -d \"$HOME/{1}\" ]; then echo {1}; fi\n",
        remote::kOrchFolder, remote::kLegacyOrchFolder);
    return s;
}

Facts parse_facts(const std::map<std::string, std::string>& s) {
    Facts f;
    f.user = facts_sec(s, "user").value_or("");
    f.kernel = facts_sec(s, "kernel").value_or("");
    f.hostname = facts_sec(s, "hostname").value_or("");
    if (auto uid = facts_sec(s, "uid")) {
        auto v = text::parse_u64(*uid);
        // A number beyond 32 bits leaves uid unset instead of being cut to a wrong user; a wrapped
        // value could even read as 0, which means admin below.
        if (v && *v <= 0xffffffffULL) f.uid = static_cast<std::uint32_t>(*v);
    }
    // An unset uid does not equal 0, so it does not make an admin.
    f.admin = f.uid == 0u;
    if (auto g = facts_sec(s, "groups"); g && !f.admin) {
        // Membership of one of these groups is taken as the sign of admin rights; sudo itself is
        // not tried.
        for (auto w : facts_words(*g)) f.admin = f.admin || w == "wheel" || w == "admin" || w == "sudo" || w == "root";
    }
    if (auto l = facts_sec(s, "libc")) {
        if (text::lower_ascii(*l).find("musl") != std::string::npos) {
            f.libc = "musl";
        } else {
            auto w = facts_words(*l);
            // The version is the last word: "ldd (GNU libc) 2.39" gives "glibc 2.39".
            f.libc = "glibc " + std::string(w.empty() ? std::string_view() : w.back());
        }
    }
    if (auto df = facts_sec(s, "df")) {
        auto w = facts_words(*df);
        auto kib = [&](std::size_t i) -> std::optional<std::uint64_t> {
            if (i >= w.size()) return std::nullopt;
            auto v = text::parse_u64(w[i]);
            // Refuses a count whose product with 1024 would not fit in 64 bits.
            if (!v || *v > UINT64_MAX / 1024) return std::nullopt;
            return *v * 1024;
        };
        // The df columns are device, size, used and available, so "/dev/sda1 1000 400 600 40% /"
        // gives a total of 1024000 bytes and 614400 free.
        f.disk_total = kib(1);
        f.disk_free = kib(3);
    }
    f.node = facts_sec(s, "node");
    f.python3 = facts_sec(s, "py");
    f.nvm = facts_sec(s, "nvm").has_value();
    f.curl = facts_sec(s, "curl").has_value();
    f.src = facts_sec(s, "src").has_value();
    if (auto p = facts_sec(s, "pkg")) f.pkg = *p == "apt-get" ? "apt" : *p;
    // Has three states: unset when loginctl gave no answer, otherwise true for "yes" and false for
    // anything else.
    if (auto l = facts_sec(s, "linger")) f.linger = *l == "yes";
    if (auto l = facts_sec(s, "limits")) {
        auto w = facts_words(*l);
        std::vector<std::string> parts;
        if (!w.empty() && w[0] != "infinity") {
            if (auto bytes = text::parse_u64(w[0])) parts.push_back(std::to_string(*bytes >> 30) + " GB RAM");
        }
        if (w.size() > 1 && w[1] != "infinity") parts.push_back("CPU " + std::string(w[1]) + "/s");
        if (!parts.empty()) f.limits = parts.size() == 2 ? parts[0] + " \u00b7 " + parts[1] : parts[0];
    }
    f.orch = remote::orch_of(facts_sec(s, "orch"));
    return f;
}

Json Facts::to_json() const {
    Json j = Json::object();
    j["user"] = user;
    j["uid"] = facts_opt(uid);
    j["admin"] = admin;
    j["kernel"] = kernel;
    j["libc"] = libc;
    j["disk_free"] = facts_opt(disk_free);
    j["disk_total"] = facts_opt(disk_total);
    j["node"] = facts_opt(node);
    j["nvm"] = nvm;
    j["python3"] = facts_opt(python3);
    j["curl"] = curl;
    j["pkg"] = facts_opt(pkg);
    j["linger"] = facts_opt(linger);
    j["limits"] = facts_opt(limits);
    j["hostname"] = hostname;
    j["src"] = src;
    j["orch"] = facts_opt(orch);
    return j;
}

std::expected<Facts, std::string> facts(const std::string& alias) {
    auto ran = remote::run(alias, facts_script(), 25s);
    if (!ran) return std::unexpected(ran.error());
    // ssh uses 255 for its own failures. Other codes are let through, because a probe may fail
    // without harm and the sections show what was learned.
    if (ran->code == 255) return std::unexpected(remote::explain(alias, ran->err));
    return parse_facts(remote::sections(ran->out));
}

std::optional<std::string> folders(const std::string& alias) {
    // When just the legacy folder exists it is kept and its mode set to 700, so no second, empty
    // folder appears beside it. The steps are joined by "&&", so "@@ok" is printed only if they
    // all succeeded.
    const std::string script = fmt::format(
        "mkdir -p \"$HOME/src\" && if [ -d \"$HOME/{1}\" ] && [ ! -e \"$HOME/{0}\" ]; then chmod 700 \"$HOME/{1}\"; "
        "else mkdir -p \"$HOME/{0}\" && chmod 700 \"$HOME/{0}\"; fi && echo @@ok\n",
        remote::kOrchFolder, remote::kLegacyOrchFolder);
    auto ran = remote::run(alias, script, 15s);
    if (!ran) return ran.error();
    // The marker decides, not the exit code; without it the host's error output goes into the
    // message.
    if (remote::sections(ran->out).contains("ok")) return std::nullopt;
    return "~/src and ~/" + std::string(remote::kOrchFolder) + " could not be made on the host (" + ran->err + ")";
}

}  // namespace corvex::remote_setup
