#include "landing/curl.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"

namespace corvex::landing {

std::string q(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

Split split_status(std::string_view output) {
    Split s;
    std::string_view code_text;
    if (const auto nl = output.rfind('\n'); nl != std::string_view::npos) {
        s.body = std::string(output.substr(0, nl));
        code_text = output.substr(nl + 1);
    } else {
        code_text = output;
    }
    code_text = utf8::trim(code_text);
    // At most six characters can be a code ("+65535"); longer text is none.
    if (code_text.size() <= 6) {
        if (auto v = text::parse_u64(code_text); v && *v <= 65535) s.code = static_cast<std::uint16_t>(*v);
    }
    return s;
}

std::optional<std::filesystem::path> find_curl() {
    const auto path = platform::env_text("PATH");
    if (!path) return std::nullopt;
    for (const auto& dir : platform::split_path_list(*path)) {
        if (!dir.is_absolute()) continue;
        const auto candidate = dir / "curl";
        if (platform::runnable(candidate)) return candidate;
    }
    return std::nullopt;
}

CurlOutcome run_curl(std::string config, std::uint64_t out_cap) {
    CurlOutcome outcome;
    const auto curl = find_curl();
    if (!curl) {
        outcome.kind = CurlOutcome::Kind::NoCurl;
        return outcome;
    }
    process::Command command(curl->string(), {"-q", "--config", "-"});
    off_main::Options options;
    options.input = std::move(config);
    options.out_limit = out_cap;
    options.err_limit = 0;
    auto ran = off_main::output_within(std::move(command), kCurlLimit, std::move(options));
    if (!ran) {
        // A start failure is the only error before the child runs; the time
        // limit is our own wait ending.
        const bool timed_out = ran.error().message == off_main::timed_out_text(kCurlLimit);
        outcome.kind = timed_out ? CurlOutcome::Kind::WaitFailed : CurlOutcome::Kind::NoCurl;
        return outcome;
    }
    if (ran->out_too_large) {
        outcome.kind = CurlOutcome::Kind::TooLarge;
        return outcome;
    }
    outcome.exit_code = ran->status.code;
    outcome.out = utf8::lossy(ran->out);
    return outcome;
}

}  // namespace corvex::landing
