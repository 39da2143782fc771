/*
 * Gives each rewind operation a time limit and a cancel flag, and runs its git commands under
 * both. An Op turns its span into a fixed deadline when built, so a series of commands shares one
 * budget instead of getting a fresh one each. Flags filed in the running() table are shared
 * pointers, which lets cancel() on another thread reach the Op that holds the same flag.
 */
#include "rewind/op.hpp"

#include <mutex>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/git_env.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "platform/project.hpp"

namespace corvex::rewind {
namespace {

std::mutex g_spans_mutex;
Spans g_spans;  // guarded by g_spans_mutex

}  // namespace

Spans spans() {
    std::lock_guard lock(g_spans_mutex);
    return g_spans;
}

// Affects operations built afterwards; an existing Op keeps its deadline.
void set_spans(Spans s) {
    std::lock_guard lock(g_spans_mutex);
    g_spans = s;
}

Op::Op(Flag cancel, std::chrono::nanoseconds span)
    : m_cancel(std::move(cancel)), m_deadline(std::chrono::steady_clock::now() + span) {}

Op Op::quick() { return Op(std::make_shared<std::atomic<bool>>(false), spans().quick); }

Status Op::check() const {
    if (m_cancel && m_cancel->load()) return fail("Cancelled. Nothing was changed.");
    if (std::chrono::steady_clock::now() >= m_deadline) return fail("This took too long and was stopped.");
    return {};
}

Result<std::string> Op::git_env(const fs::path& folder, const std::vector<std::string>& args,
                                const std::optional<fs::path>& index,
                                const std::vector<std::pair<std::string, std::string>>& env) const {
    TRY_VOID(check());
    // The repository's own monitor and diff programs never run for us.
    // Optional locks stay as git has them: a rewind changes the repository.
    process::Command command = git_env::command(project::guarded_git_args(args),
                                                {.own_repository = true, .own_index = true, .index = index});
    command.cwd = folder;
    command.unset_env("GIT_EXTERNAL_DIFF");
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::pipe();
    for (const auto& [name, value] : env) command.set_env(name, value);
    command.die_with_parent = true;
    // The deadline can pass between check() and this point, hence the clamp to zero. With a 60 s
    // span and 45 s used, git gets 15 s.
    auto left = m_deadline - std::chrono::steady_clock::now();
    if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
    auto ran = off_main::output_within(std::move(command), left);
    if (!ran) return fail(std::move(ran).error());
    if (!ran->status.success())
        return fail("git " + (args.empty() ? std::string() : args.front()) + ": " +
                    text::trimmed_ascii(utf8::lossy(ran->err)));
    return std::move(ran->out);
}

Result<std::string> Op::line(const fs::path& folder, const std::vector<std::string>& args) const {
    TRY(auto out, git_env(folder, args));
    return std::string(utf8::trim(utf8::lossy(out)));
}

Poisonable<std::map<std::string, Flag>>& running() {
    // Allocated once and never freed, so the table stays valid for threads that still run while
    // static objects are destroyed at exit.
    static auto* table = new Poisonable<std::map<std::string, Flag>>();
    return *table;
}

// Raising the flag does not end a git command already running; check() sees it before the next
// one.
bool cancel(const std::string& op) {
    auto table = running().lock();
    if (!table) return false;
    auto it = (*table)->find(op);
    if (it == (*table)->end()) return false;
    it->second->store(true);
    return true;
}

}  // namespace corvex::rewind
