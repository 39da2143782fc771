// What the shell saw, written as JSON lines to the file named by
// CORVEX_E2E_REPORT, so the end-to-end test can check the running window from
// outside. Without that variable nothing is written and nothing is offered.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/json.hpp"

namespace corvex::shell {

class E2eReport {
public:
    // The report named by the environment, or null when the variable is unset.
    // Shared by everything that writes to it, threads that outlive the
    // window's maker included.
    static std::shared_ptr<E2eReport> from_environment();
    explicit E2eReport(std::filesystem::path path) : m_path(std::move(path)) {}

    // Appends {"kind": kind, ...fields} as one line. Callable from any thread;
    // failures are silent (the test sees the line missing).
    void write(std::string_view kind, const Json& fields = Json::object());

private:
    std::filesystem::path m_path;
};

}  // namespace corvex::shell
