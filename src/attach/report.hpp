// The attach report of a session: how the companion's gateway is attached to
// it, line by line (mode, MCP server, hooks, governor, model proxy, client
// calls), each with a sentence for the person; kept per session for the
// attach command and the token ledger.
#pragma once

#include <optional>
#include <string>

#include "attach/session.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::attach {

// "hybrid" or "replace"; Unset has no JSON form and fails with
// "the enum variant Mode::Unset cannot be serialized".
[[nodiscard]] Result<Json> mode_json(Mode mode);

// One line of a report.
struct Part {
    std::string value = {};  // the short value shown ("Off", "Session", ...)
    std::string why = {};    // the whole sentence
    bool on = false;
    bool retry = false;

    bool operator==(const Part&) const = default;
    // {"on", "value", "why", "retry"} in that order.
    Json to_json() const;
    // "on", "value" and "why" required (the error names the missing one),
    // "retry" false when missing.
    [[nodiscard]] static Result<Part> from_json(const Json& v);
};

Part on(std::string value, std::string why);
Part off(std::string value, std::string why);

struct Report {
    std::string agent = {};
    Mode mode = Mode::Hybrid;  // never Unset
    std::string mode_why = {};
    std::string session_id = {};
    Part mcp = {};
    Part hooks = {};
    Part governor = {};
    Part proxy = {};
    std::optional<Part> calls = {};
    std::optional<std::string> drift = {};

    bool operator==(const Report&) const = default;
    // The ten keys in order; "calls" and "drift" null when absent.
    [[nodiscard]] Result<Json> to_json() const;
    // Reads the JSON form back (a kept report passed through a neighbour link).
    [[nodiscard]] static Result<Report> from_json(const Json& v);
};

}  // namespace corvex::attach
