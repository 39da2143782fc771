/*
 * Turns front-end calls into work on the agent bus. A handler reads what it needs from the call,
 * refuses bad input early, and hands a closure with its own copies to a `command::frame` helper
 * that shapes the outcome. The posting handlers put the text through `message_ok` and resolve the
 * host to a place before that closure exists. Some refusals travel as a failed Result and others
 * as an error document, so a new check must use the form its command already uses.
 */
#include "bus/commands.hpp"

#include "app_state/app_state.hpp"
#include "base/utf8.hpp"
#include "bus/host_snapshot.hpp"
#include "bus/posts.hpp"
#include "bus/snapshot.hpp"
#include "command/args.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "pty/pty.hpp"
#include "workspace/chat_files.hpp"

namespace corvex::bus {
namespace {

constexpr std::size_t kMessageMax = 65'536;

}  // namespace

bool message_ok(std::string_view message) {
    // The size test comes first, so oversized text is never trimmed. It counts bytes, not
    // characters: 65,536 bytes pass, 65,537 do not, and a letter that takes two bytes in UTF-8
    // counts twice.
    return message.size() <= kMessageMax && !utf8::trim(message).empty();
}

void register_commands(command::Registry& registry, Signer signer) {
    registry.add("bus_snapshot", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        // Copied before the blocking work: the terminal registry is held only
        // for this.
        TerminalPairs pairs;
        // The pairs are turned round to process id first, the order `snapshot` takes them in.
        for (auto& [session, pid] : state->pty.pids()) pairs.emplace_back(pid, std::move(session));
        return command::frame::value_or_error([pairs = std::move(pairs)]() -> Result<Json> { return snapshot(pairs); });
    });

    registry.add("bus_post", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::BusPost::read(call));
        if (!message_ok(a.message)) return fail(std::string(kBadMessage));
        TRY(auto at, command::frame::place(a.host));
        // Captured by value, so the closure needs none of the handler's locals whenever the frame
        // runs it.
        return command::frame::value_or_error([=]() -> Result<Json> {
            TRY(auto ids, post_at(at, a.to, a.message, a.project_root, a.thread));
            return Json(ids);
        });
    });

    registry.add("bus_host_snapshot", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::BusHostSnapshot::read(call));
        // Kept as a result instead of using TRY, because a bad host is answered with an error
        // document here and not with a failed Result.
        auto at = command::frame::place(a.host);
        if (!at) return command::frame::error_document("invalid host");
        if (at->here()) return command::frame::error_document("not a host");
        return command::frame::failure_document(
            [at = *at, roots = a.roots.value_or(std::vector<std::string>{})] { return host_snapshot(at, roots); },
            command::frame::error_document);
    });

    registry.add("bus_cloud_post", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::BusCloudPost::read(call));
        if (!message_ok(a.message)) return command::frame::error_document(std::string(kBadMessage));
        auto at = command::frame::place(a.host);
        if (!at) return command::frame::error_document("invalid host");
        // `at = *at` unpacks the place into the closure; the test above makes that dereference
        // valid.
        return command::frame::failure_document(
            [=, at = *at] {
                return post_cloud(at, a.address, a.message, a.category, a.thread, a.project_root, a.session);
            },
            command::frame::error_document);
    });

    registry.add("bus_cloud_send_signed", [signer](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::BusCloudSendSigned::read(call));
        if (!message_ok(a.message)) return command::frame::error_document(std::string(kBadMessage));
        auto at = command::frame::place(a.host);
        if (!at) return command::frame::error_document("invalid host");
        return command::frame::failure_document(
            [=, at = *at] {
                return post_cloud_signed(signer, at, a.address, a.message, a.category, a.thread, a.project_root);
            },
            command::frame::error_document);
    });

    registry.add("attach_check", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::AttachCheck::read(call));
        TRY(auto state, call.state());
        // The workspace file is copied out of the state here, so the closure does not touch the
        // state itself.
        return command::frame::value_or_error(
            [paths = a.paths, remote = a.remote, file = state->workspace_file]() -> Result<Json> {
                // Without a local folder the whole call fails, while a path that fails its own
                // check only marks its own item.
                TRY(auto base, chat_files::local_dir(file));
                Json out = Json::array();
                // One item per given path, in the given order and with repeats kept, so answers
                // can be matched by position.
                for (const auto& p : paths) {
                    Json item = Json::object();
                    auto checked = chat_files::check(p, remote, base);
                    item["file"] = checked ? checked->to_json() : Json(nullptr);
                    item["error"] = checked ? Json(nullptr) : Json(checked.error().message);
                    out.push_back(std::move(item));
                }
                return out;
            });
    });
}

}  // namespace corvex::bus
