// The machines the janitor works on and the companion's cloud workers there.
//
// The companion registers a cloud worker for each agent session that uses it
// and keeps them in its worker book, "cloud/workers.json" in its data folder.
// A machine reads that book and retires workers with the companion's
// "cloud worker retire": this computer directly, an SSH host with one script
// per call. Every operation blocks (files, child processes, SSH): call them
// from the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::hygiene {

// What a machine's book holds and whether its companion can retire workers.
struct BookRead {
    std::string text;
    bool retire = false;
};

// (worker id, failure text)
using Failures = std::vector<std::pair<std::string, std::string>>;

class Machine {
public:
    virtual ~Machine() = default;
    // Empty for this computer, the host alias for a host.
    virtual std::string key() const = 0;
    // The book's text and the retire support, or why it cannot be read.
    virtual std::expected<BookRead, std::string> read() = 0;
    // The ids that could not be retired, or an error that stands for all of
    // them. Ids that fail `valid_id` are never sent to a companion.
    virtual std::expected<Failures, std::string> retire(const std::vector<std::string>& ids) = 0;
};

// This computer for an absent, empty or "local" name, else the host of that
// alias (checked when it is used).
std::unique_ptr<Machine> machine(const std::optional<std::string>& name);

// "this machine" for the empty key, else the key.
std::string machine_name(std::string_view key);

// One worker of the book as the janitor sees it.
struct BookWorker {
    std::string worker_id;
    std::string host_app;
    std::string role;
    std::uint64_t time = 0;  // last attached, else registered, else 0 (ms since 1970)
    bool operator==(const BookWorker&) const = default;
};

// The workers with a valid id, in book order; none for anything that is not
// a JSON object with a "workers" array.
std::vector<BookWorker> book(std::string_view text);

// 5 to 40 bytes: "wkr_" and lower-case ASCII letters or digits.
bool valid_id(std::string_view id);

// Prints once per key and process that the companion there cannot retire.
void tell_missing(const std::string& key);

inline constexpr std::uint64_t kBookMax = 262'144;

// What the host machine reads and retires with (exposed for tests, which
// run them with a local bash in place of a host).
std::string host_read_script();
std::string host_retire_script(const std::vector<std::string>& ids);
BookRead host_read_answer(std::string_view out);
// The failures among `ids` (valid ones only) after a retire script's answer.
Failures host_retire_answer(std::string_view out, const std::vector<std::string>& ids);

// The clocks and waits of the janitor, replaceable by tests.
struct Timing {
    std::function<std::chrono::steady_clock::time_point()> now;  // the monotonic clock
    std::chrono::milliseconds retry_wait;                        // before a second retire: 2 s
};
Timing timing();

namespace testing {
void set_timing(Timing t);
// Forgets cached support probes and the machines already told about.
void reset_machines();
}  // namespace testing

}  // namespace corvex::hygiene
