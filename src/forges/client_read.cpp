/*
 * Gathers what the forge code works from: environment variables, configuration folders and files,
 * and client output. config_dirs takes a lookup such as env_lookup returns; the two readers answer
 * an empty optional on failure, without a reason.
 */
#include "forges/client_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace corvex::pipelines {

platform::EnvLookup env_lookup(const shellenv::EnvMap* login) {
    // The lambda keeps the bare pointer, so the map must outlive the returned lookup.
    return [login](std::string_view name) -> std::optional<std::string> {
        if (login && !login->empty())
            if (const auto it = login->find(std::string(name)); it != login->end()) return it->second;
        return platform::env_text(name);
    };
}

std::vector<fs::path> config_dirs(const platform::EnvLookup& lookup, std::string_view tool) {
    std::vector<fs::path> out;
    for (fs::path& dir : platform::cli_config_dirs(lookup, tool))
        if (dir.is_absolute()) out.push_back(std::move(dir));
    return out;
}

std::optional<std::string> read_config(const fs::path& path) {
    constexpr std::size_t kMax = std::size_t{1} << 20;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; fstat on the open
    // descriptor then rejects it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    char buf[16384];
    // The loop goes on at exactly 1,048,576 bytes, so one more read tells a file that just fits
    // from one that is too long.
    while (out.size() <= kMax) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (out.size() > kMax || !utf8::valid(out)) return std::nullopt;
    return out;
}

std::optional<Json> json_of(std::string_view output) {
    // Text printed before the first bracket or brace is skipped.
    const std::size_t at = output.find_first_of("[{");
    if (at == std::string_view::npos) return std::nullopt;
    auto value = parse_json(output.substr(at));
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace corvex::pipelines
