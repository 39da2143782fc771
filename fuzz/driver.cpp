// The fuzz driver shared by every target in this folder.
//
// Each target file defines LLVMFuzzerTestOneInput, the common harness form, so
// it also runs under any libFuzzer-compatible engine; the build renames that
// entry per file and lists it in one table, and the first argument picks the
// target. This driver exists because
// the toolchain here (g++ 12) has no fuzzing engine of its own: it replays a
// corpus and then mutates it with a seeded random generator for a bounded time
// or number of runs. In the sanitizer build the reader modules are compiled
// with -fsanitize-coverage=trace-pc; the driver then counts which code each
// input reaches and keeps the inputs that reach new code as seeds.
//
//   corvex_fuzz TARGET [--seconds S] [--runs N] [--seed N] [--max-len N]
//               [--crash-dir DIR] CORPUS_DIR_OR_FILE...
//
// Without --seconds and --runs it only replays (as the regression test does).
// An input that crashes (a sanitizer report, a signal, an uncaught exception)
// is written to the crash folder as "crash-<hash>" and the process fails: add
// that file to the target's corpus so that it is replayed from then on.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "fuzz/targets.hpp"

namespace {

namespace fs = std::filesystem;

// --- what the instrumented code reached --------------------------------------

constexpr std::size_t kMapSize = 1 << 16;
std::array<std::uint8_t, kMapSize> g_hits{};
std::array<std::uint8_t, kMapSize> g_seen{};  // hit-count classes seen so far, per slot

// The class of a hit count (1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+), so
// that a loop taken once more than before counts as new too.
std::uint8_t count_class(std::uint8_t n) {
    if (n == 0) return 0;
    if (n <= 3) return static_cast<std::uint8_t>(1u << (n - 1));
    if (n <= 7) return 8;
    if (n <= 15) return 16;
    if (n <= 31) return 32;
    if (n <= 127) return 64;
    return 128;
}

// Folds this run's hits into what was seen; true when anything is new.
bool fold_new_coverage() {
    bool fresh = false;
    for (std::size_t i = 0; i < kMapSize; ++i) {
        if (g_hits[i] == 0) continue;
        const std::uint8_t cls = count_class(g_hits[i]);
        if ((g_seen[i] & cls) == 0) {
            g_seen[i] |= cls;
            fresh = true;
        }
        g_hits[i] = 0;
    }
    return fresh;
}

// --- the input being run, for the crash report ---------------------------------

const std::uint8_t* g_current = nullptr;
std::size_t g_current_size = 0;
const corvex_fuzz::Target* g_target = nullptr;
char g_crash_dir[4096] = ".";
volatile sig_atomic_t g_reported = 0;

// Writes the current input as crash-<hash> with async-signal-safe calls only.
void report_crash() {
    if (g_reported || !g_current) return;
    g_reported = 1;
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < g_current_size; ++i) h = (h ^ g_current[i]) * 1099511628211ull;
    char path[sizeof g_crash_dir + 32];
    std::size_t n = 0;
    for (const char* p = g_crash_dir; *p && n < sizeof g_crash_dir; ++p) path[n++] = *p;
    for (const char* p = "/crash-"; *p; ++p) path[n++] = *p;
    for (int shift = 60; shift >= 0; shift -= 4) path[n++] = "0123456789abcdef"[(h >> shift) & 0xf];
    path[n] = '\0';
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::size_t off = 0;
        while (off < g_current_size) {
            ssize_t w = ::write(fd, g_current + off, g_current_size - off);
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
        }
        ::close(fd);
    }
    static const char head[] = "\nfuzz: the failing input was written to ";
    ssize_t ignored = ::write(2, head, sizeof head - 1);
    ignored = ::write(2, path, n);
    ignored = ::write(2, "\n", 1);
    (void)ignored;
}

void on_signal(int sig) {
    report_crash();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_crash_reporting() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(report_crash);
#endif
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, on_signal);
    std::set_terminate([] {
        if (auto e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                std::fprintf(stderr, "fuzz: uncaught exception: %s\n", ex.what());
            } catch (...) {
                std::fputs("fuzz: uncaught exception\n", stderr);
            }
        }
        report_crash();
        std::abort();
    });
}

void run_one(const std::string& input) {
    g_current = reinterpret_cast<const std::uint8_t*>(input.data());
    g_current_size = input.size();
    g_target->run(g_current, g_current_size);
    g_current = nullptr;
}

// --- mutations -------------------------------------------------------------------

// Pieces that the readers here give meaning to: JSON, HTTP, OSC and UTF-8.
const std::vector<std::string> kTokens = {
    "\"", "\\", "\\u", "\\ud800", "{", "}", "[", "]", ":", ",", "null", "true", "-0", "1e999", "0.5",
    "18446744073709551616", "\r\n", "\r\n\r\n", "0\r\n\r\n", "HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n",
    "Mcp-Session-Id: ", ";", "\x1b]7501;", "\x07", "\x1b\\", "%", "%2", "\xc3\xa9", "\xed\xa0\x80", "\xf4\x90\x80\x80",
    "\xff", std::string(1, '\0'), "\"key\":", "\"args\":", "\"id\":", "v=1", "state=", "msg=", "progress=",
};

class Mutator {
public:
    Mutator(std::uint64_t seed, std::size_t max_len) : m_rng(seed), m_max_len(max_len) {}

    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(m_rng); }

    std::string mutate(std::string s, const std::vector<std::string>& pool) {
        const std::size_t rounds = 1 + below(4);
        for (std::size_t r = 0; r < rounds; ++r) step(s, pool);
        if (s.size() > m_max_len) s.resize(m_max_len);
        return s;
    }

private:
    void step(std::string& s, const std::vector<std::string>& pool) {
        switch (below(9)) {
        case 0:  // flip one bit
            if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
            break;
        case 1:  // set one byte
            if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
            break;
        case 2:  // insert random bytes
            s.insert(below(s.size() + 1), random_bytes(1 + below(8)));
            break;
        case 3:  // insert a token
        case 4:
            s.insert(below(s.size() + 1), kTokens[below(kTokens.size())]);
            break;
        case 5:  // remove a range
            if (!s.empty()) {
                const std::size_t at = below(s.size());
                s.erase(at, 1 + below(std::min<std::size_t>(s.size() - at, 64)));
            }
            break;
        case 6:  // repeat a range (deeper nesting, longer runs)
            if (!s.empty()) {
                const std::size_t at = below(s.size());
                const std::size_t len = 1 + below(std::min<std::size_t>(s.size() - at, 32));
                const std::string piece = s.substr(at, len);
                const std::size_t times = 1 + below(64);
                std::string many;
                for (std::size_t i = 0; i < times && many.size() < m_max_len; ++i) many += piece;
                s.insert(at, many);
            }
            break;
        case 7:  // splice with another entry
            if (!pool.empty()) {
                const std::string& other = pool[below(pool.size())];
                s = s.substr(0, below(s.size() + 1)) + other.substr(below(other.size() + 1));
            }
            break;
        default:  // cut the end
            if (!s.empty()) s.resize(below(s.size()));
            break;
        }
    }

    std::string random_bytes(std::size_t n) {
        std::string out(n, '\0');
        for (char& c : out) c = static_cast<char>(below(256));
        return out;
    }

    std::mt19937_64 m_rng;
    std::size_t m_max_len;
};

// --- the command line --------------------------------------------------------------

std::vector<std::string> read_inputs(const std::vector<fs::path>& places) {
    std::vector<fs::path> files;
    for (const auto& place : places) {
        std::error_code ec;
        if (fs::is_directory(place, ec)) {
            for (const auto& e : fs::directory_iterator(place, ec)) {
                if (e.is_regular_file(ec)) files.push_back(e.path());
            }
        } else if (fs::is_regular_file(place, ec)) {
            files.push_back(place);
        } else {
            std::fprintf(stderr, "fuzz: no corpus at %s\n", place.c_str());
            std::exit(2);
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) {
        std::string bytes;
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "fuzz: cannot read %s\n", f.c_str());
            std::exit(2);
        }
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        out.push_back(std::move(bytes));
    }
    return out;
}

[[noreturn]] void usage() {
    std::fputs("usage: corvex_fuzz TARGET [--seconds S] [--runs N] [--seed N] [--max-len N] [--crash-dir DIR] "
               "CORPUS_DIR_OR_FILE...\ntargets:",
               stderr);
    for (std::size_t i = 0; i < corvex_fuzz::kTargetCount; ++i) std::fprintf(stderr, " %s", corvex_fuzz::kTargets[i].name);
    std::fputs("\n", stderr);
    std::exit(2);
}

}  // namespace

// The coverage callback of -fsanitize-coverage=trace-pc: one slot per place reached.
extern "C" void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::uint8_t& slot = g_hits[(pc ^ (pc >> 16)) & (kMapSize - 1)];
    if (slot != 255) ++slot;
}

int main(int argc, char** argv) {
    double seconds = 0;
    std::uint64_t runs = 0;
    std::uint64_t seed = 1;
    std::size_t max_len = 16384;
    std::vector<fs::path> places;
    if (argc < 2) usage();
    for (std::size_t i = 0; i < corvex_fuzz::kTargetCount; ++i)
        if (std::string_view(argv[1]) == corvex_fuzz::kTargets[i].name) g_target = &corvex_fuzz::kTargets[i];
    if (g_target == nullptr) usage();
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--seconds") seconds = std::strtod(value(), nullptr);
        else if (a == "--runs") runs = std::strtoull(value(), nullptr, 10);
        else if (a == "--seed") seed = std::strtoull(value(), nullptr, 10);
        else if (a == "--max-len") max_len = std::strtoull(value(), nullptr, 10);
        else if (a == "--crash-dir") {
            const char* dir = value();
            if (std::strlen(dir) >= sizeof g_crash_dir) usage();
            std::strcpy(g_crash_dir, dir);
        } else if (a.starts_with("--")) usage();
        else places.emplace_back(a);
    }
    if (places.empty()) usage();
    install_crash_reporting();

    std::vector<std::string> pool = read_inputs(places);
    for (const auto& input : pool) {
        run_one(input);
        fold_new_coverage();
    }
    std::fprintf(stderr, "fuzz: replayed %zu inputs\n", pool.size());
    if (seconds <= 0 && runs == 0) return 0;
    if (pool.empty()) pool.emplace_back();

    Mutator mutator(seed, max_len);
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    std::uint64_t done = 0;
    std::size_t kept = 0;
    for (;;) {
        if (runs != 0 && done >= runs) break;
        if (seconds > 0 && (done & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
        std::string input = mutator.mutate(pool[mutator.below(pool.size())], pool);
        run_one(input);
        ++done;
        if (fold_new_coverage()) {
            pool.push_back(std::move(input));
            ++kept;
        }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "fuzz: %llu runs in %.1f s (seed %llu), %zu inputs reached new code\n",
                 static_cast<unsigned long long>(done), took, static_cast<unsigned long long>(seed), kept);
    return 0;
}
