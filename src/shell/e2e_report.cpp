/*
 * Turns each report into one line of JSON and appends it to the file, which is opened and closed
 * again on every write.
 */
#include "shell/e2e_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/unique_fd.hpp"

namespace corvex::shell {

std::shared_ptr<E2eReport> E2eReport::from_environment() {
    const char* path = std::getenv("CORVEX_E2E_REPORT");
    // An empty value counts as unset.
    if (!path || !*path) return nullptr;
    return std::make_shared<E2eReport>(path);
}

void E2eReport::write(std::string_view kind, const Json& fields) {
    // Static, so two reports on the same path take turns too.
    static std::mutex lock;
    Json line = Json::object();
    line["kind"] = kind;
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) line[key] = value;
    }
    // Invalid UTF-8 becomes replacement characters; the default handler would throw instead.
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard guard(lock);
    UniqueFd fd(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return;
    (void)fd_io::write_all(fd.get(), text);
}

}  // namespace corvex::shell
