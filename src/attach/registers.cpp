/*
 * Keeps two maps keyed by session, each behind its own mutex. A number taken from bump can later
 * be shown to ticket_current, which tells whether another bump came in between; record stores a
 * report that report_of and proxy_of copy from. No function holds both locks, so there is no lock
 * order to keep.
 */
#include "attach/registers.hpp"

#include <mutex>
#include <unordered_map>

namespace corvex::attach {

namespace {

// Never destroyed: a start still on a worker at exit may touch them.
std::mutex& ticket_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::unordered_map<std::string, std::uint64_t>& tickets() {
    static auto* t = new std::unordered_map<std::string, std::uint64_t>;
    return *t;
}
std::mutex& report_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::unordered_map<std::string, Report>& reports() {
    static auto* r = new std::unordered_map<std::string, Report>;
    return *r;
}

}  // namespace

std::uint64_t bump(const std::string& session) {
    std::lock_guard lock(ticket_lock());
    // A new counter begins at 0, so a start gets 1; a cancel makes it 2 and ticket 1 no longer
    // matches.
    return ++tickets()[session];
}

bool ticket_current(const std::string& session, std::uint64_t ticket) {
    std::lock_guard lock(ticket_lock());
    auto it = tickets().find(session);
    return it != tickets().end() && it->second == ticket;
}

void record(const std::string& session, Report report) {
    std::lock_guard lock(report_lock());
    reports().insert_or_assign(session, std::move(report));
}

std::optional<Report> report_of(const std::string& session) {
    std::lock_guard lock(report_lock());
    auto it = reports().find(session);
    if (it == reports().end()) return std::nullopt;
    // Copied while the lock is held, since a later record may replace the stored report.
    return it->second;
}

std::optional<Part> proxy_of(const std::string& session) {
    std::lock_guard lock(report_lock());
    auto it = reports().find(session);
    if (it == reports().end()) return std::nullopt;
    return it->second.proxy;
}

}  // namespace corvex::attach
