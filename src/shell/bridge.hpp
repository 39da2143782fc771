// The page side of the bridge and the messages that cross it.
//
// The page gets `window.corvex.invoke(name, args)` (a Promise settled once
// with the command's answer) and `window.corvex.listen(event, handler)` (an
// unlisten function back). The script that defines them is injected only into
// the top frame of the app's own pages, and it alone holds this launch's key;
// every message must carry that key. WebKitGTK's script messages do not say
// which frame sent them, so the key is what tells the main frame from a
// sub-frame (any frame can reach the message channel, only the top frame's
// script knows the key). The shell also checks that the page is the app's.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "app/call.hpp"

namespace corvex::shell::bridge {

// The name of the script message channel.
inline constexpr std::string_view CHANNEL = "corvex";

// A fresh launch key: 32 lower-case hex characters from the kernel's random source.
std::string random_key();

// The script injected at document start into the app's top frame.
std::string page_script(std::string_view key);

struct Message {
    std::string id;    // the page's call id, echoed in the answer
    std::string name;  // the command name, as the page wrote it
    app::Payload payload;
};

// Reads one posted message (its JSON form). The error says why it was
// refused: not an object, a missing or wrong key, no id or name, bad bytes.
std::expected<Message, std::string> read_message(std::string_view json, std::string_view key);

// Events and answers reach the page in batches: one string holding a record
// per line, handed to one call of `DELIVER_BODY` as its argument
// `DELIVER_ARGUMENT`, which runs them in order. Batches travel as an argument
// rather than as script text: WebKit keeps the source of each script it runs
// until its collector happens to free it, and the collector does not count
// that memory, so a fast terminal swelled the web process by hundreds of MiB;
// an argument is an ordinary string the collector counts. JSON never holds a
// raw line end or tab, so those separate records and fields.
inline constexpr std::string_view DELIVER_BODY = "window.__corvexIpc&&window.__corvexIpc.deliver(batch)";
inline constexpr std::string_view DELIVER_ARGUMENT = "batch";

// The record that settles call `id`: resolved with the value, or rejected with
// the error's message as a string.
std::string answer_record(std::string_view id, const Result<Json>& answer);

// The record that hands an event to the page's listeners.
std::string event_record(std::string_view event, const Json& payload);

// The record of a "pty-output" event, {"id": id, "data": base64}, written
// directly: Base64 text needs no escaping, only the id goes through JSON.
std::string output_record(std::string_view id, std::string_view base64);

// "Command {name} not found".
std::string not_found_text(std::string_view name);

}  // namespace corvex::shell::bridge
