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
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "command/call.hpp"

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
    command::Payload payload;
};

// Reads one posted message (its JSON form). The error says why it was
// refused: not an object, a missing or wrong key, no id or name, bad bytes.
std::expected<Message, std::string> read_message(std::string_view json, std::string_view key);

// The answer to a message that carries this launch's key and a call id but
// that `read_message` refused (`reason`: its error): a record that rejects
// the call with a sentence, so the page's promise settles. None for a message
// without the right key or an id, which gets no answer at all.
std::optional<std::string> refusal_record(std::string_view json, std::string_view key, std::string_view reason);

// The answer to a posted message that the engine could not even write as
// JSON (`engine_error`: its exception's message), such as arguments nested
// past its stack, from the message's own "key" and "id" members: the same
// refusal as `refusal_record`'s, or none without the right key or an id.
std::optional<std::string> unwritable_record(const std::optional<std::string>& given_key,
                                             const std::optional<std::string>& id, std::string_view key,
                                             std::string_view engine_error);

// Events and answers reach the page in batches: one string holding a record
// per line, and the terminal bytes of the batch's output records one after
// the other. The web process module (shell/web_process) hands both to the
// page's delivering function, the bytes as one Uint8Array, which runs the
// records in order. Terminal output never becomes text on the way: Base64 of
// a flood cost the reader threads most of their time and the web process
// hundreds of MiB of short-lived strings. JSON never holds a raw line end or
// tab, so those separate records and fields.

// The record that settles call `id`: resolved with the value, or rejected with
// the error's message as a string.
std::string answer_record(std::string_view id, const Result<Json>& answer);

// An answer whose value is this long or longer as JSON travels as bytes: the
// page reads it off its thread, where 4 MiB took it 20-40 ms to parse and as
// long again to become its string first.
inline constexpr std::size_t LARGE_ANSWER = 256 * 1024;

// An answer as the batch carries it: a record, and the bytes of its value
// when they follow those of the batch's earlier records ("A" record).
struct AnswerParts {
    std::string record;
    std::string bytes;
};
AnswerParts answer_parts(std::string_view id, const Result<Json>& answer);

// The record that hands an event to the page's listeners.
std::string event_record(std::string_view event, const Json& payload);
// The same record for a payload already written as one line of JSON text.
std::string event_text_record(std::string_view event, std::string_view payload);

// The record of a "pty-output" event of `size` bytes, which follow the bytes
// of the batch's earlier output records. The page's listeners get
// {"id": id, "data": Uint8Array}; the array is a view of the batch's bytes.
std::string output_record(std::string_view id, std::size_t size);

// "Command {name} not found".
std::string not_found_text(std::string_view name);

}  // namespace corvex::shell::bridge
