// The process-wide registers of session starts: attach tickets (the newest
// start of a session wins; a kill, detach or stop makes every earlier ticket
// stale) and the kept attach reports, one per session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "attach/report.hpp"

namespace corvex::attach {

// Advances the session's ticket and answers it (the first is 1).
std::uint64_t bump(const std::string& session);
// The names a starter and a canceller use for `bump`.
inline std::uint64_t start_ticket(const std::string& session) { return bump(session); }
inline void cancel_start(const std::string& session) { (void)bump(session); }
// True exactly when the session's counter exists and equals `ticket`.
bool ticket_current(const std::string& session, std::uint64_t ticket);

// Keeps the report as the session's, replacing an older one.
void record(const std::string& session, Report report);
// The session's kept report.
std::optional<Report> report_of(const std::string& session);
// A copy of the "proxy" line of the session's kept report.
std::optional<Part> proxy_of(const std::string& session);

}  // namespace corvex::attach
