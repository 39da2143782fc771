/*
 * Makes both ends of the channel between the page and the native side: the script put into the
 * page, the reader of what it posts, and the records sent back. The script's invoke posts one JSON
 * text with the key and a call id, which read_message checks and takes apart. Answers, events and
 * terminal output become lines that the script's deliver splits and runs in order. For a message
 * that fails, refusal_record and unwritable_record still answer its id, so the page's promise
 * rejects instead of staying pending. The functions share no state; the key given to page_script
 * must be the one checked later.
 */
#include "shell/bridge.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/json_raw.hpp"
#include "base/utf8.hpp"

namespace corvex::shell::bridge {

namespace {

// Writes compact, one-line JSON. Tabs and line breaks inside strings come out as escapes, so they
// cannot be taken for the separators of a record, and bytes that are not valid UTF-8 are replaced
// instead of making dump throw.
std::string js_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A template: page_script must fill in @KEY@ and @DEPTH@ before it is valid script. It installs
// itself once, in the top frame only, and keeps the key inside its closure instead of on window.
// In unsendable an object's size is one plus its parts' sizes, so [1,2] counts 3 and an array
// holding that same array twice counts 7, though it is walked once. The record letters, tabs and
// offsets that deliver reads must stay in step with the record functions further down.
constexpr std::string_view PAGE_SCRIPT = R"JS((() => {
  "use strict";
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.corvex;
  if (!channel || window.corvex) return;
  const post = channel.postMessage.bind(channel);
  const key = @KEY@;
  const page = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join("");
  let counter = 0;
  const pending = new Map();
  const listeners = new Map();
  const bytesOf = (value) =>
    value instanceof ArrayBuffer ? new Uint8Array(value)
    : ArrayBuffer.isView(value) ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength)
    : null;
  const base64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  // Arguments go as JSON text, so that what the engine would drop without a
  // word (a function, a page element, a Symbol: the call was then never
  // answered) is refused here in words, and so is what JSON cannot write:
  // arguments nested far deeper than the native side reads (it refuses them
  // past DEPTH levels), a value that holds itself, and one that would be
  // written out without end. Every object is walked once however many parts
  // share it (40 levels of shared parts, walked path by path, held the page
  // for minutes), and its size as JSON writes it, every share written out,
  // is counted from the sizes of its parts.
  const DEPTH = @DEPTH@, CARRIED = 10000, PARTS = 1 << 24;
  const unsendable = (value) => {
    const size = new Map();  // object -> how many values it writes out, once walked
    const open = new Set();  // the objects on the path being walked
    const work = [[value, false]];
    while (work.length) {
      const [v, leaving] = work.pop();
      const kind = typeof v;
      if (kind === "function") return "they hold a function";
      if (kind === "symbol") return "they hold a Symbol";
      if (kind === "bigint") return "they hold a BigInt";
      if (v === null || kind !== "object" || ArrayBuffer.isView(v) || v instanceof ArrayBuffer) continue;
      if (typeof Node === "function" && v instanceof Node) return "they hold an element of the page";
      const parts = Array.isArray(v) ? v : Object.values(v);
      if (leaving) {
        open.delete(v);
        let n = 1;
        for (const p of parts) n += size.get(p) || 1;
        if (n > PARTS) return "they are too large to send";
        size.set(v, n);
        continue;
      }
      if (size.has(v)) continue;
      if (open.has(v)) return "they hold a value that holds itself";
      if (open.size + 2 > CARRIED) return "they are nested deeper than " + DEPTH + " levels";
      open.add(v);
      work.push([v, true]);
      for (let i = parts.length - 1; i >= 0; i--) work.push([parts[i], false]);
    }
    return null;
  };
  const refused = (why) => "Corvex Code refused this call: " + why.replace(/^they /, "its arguments ") + ".";
  const api = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = page + "." + (++counter);
        const message = { key, id, cmd: String(cmd) };
        const bytes = bytesOf(args);
        if (bytes) message.bytes = base64(bytes);
        else message.args = args === undefined ? {} : args;
        const why = bytes ? null : unsendable(message.args);
        if (why) {
          reject(refused(why));
          return;
        }
        let text;
        try {
          text = JSON.stringify(message);
        } catch (e) {
          reject(refused("they cannot be written out (" + String((e && e.message) || e) + ")"));
          return;
        }
        pending.set(id, { resolve, reject });
        try {
          post(text);
        } catch (e) {
          pending.delete(id);
          reject(String((e && e.message) || e));
        }
      });
    },
    listen(event, handler) {
      if (typeof handler !== "function") throw new TypeError("listen needs a function");
      const name = String(event);
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const entry = (e) => handler(e);
      set.add(entry);
      return () => { set.delete(entry); };
    },
  };
  Object.defineProperty(window, "corvex", { value: Object.freeze(api), enumerable: true });
  const settle = (id, ok, value) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    (ok ? call.resolve : call.reject)(value);
  };
  // A listener that cannot take more yet answers { until: promise }; those
  // promises are given back, so the batch's reply (which lets the next batch
  // go) waits for them. An async listener's own promise holds nothing.
  const emit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return null;
    let held = null;
    for (const handler of Array.from(set)) {
      try {
        const r = handler({ event, payload });
        if (r && r.until && typeof r.until.then === "function") (held = held || []).push(r.until);
      } catch (e) { console.error(e); }
    }
    return held;
  };
  // A large answer's JSON is read in a worker of its own (one at a time), or
  // here where no worker starts: parsed on the page's thread it held the page
  // for tens of milliseconds.
  const READER = "onmessage = (e) => { let out; try { out = { ok: true, value: JSON.parse(new TextDecoder().decode(e.data)) }; } catch (x) { out = { ok: false, why: String((x && x.message) || x) }; } postMessage(out); };";
  let reader;
  const readHere = (bytes) => JSON.parse(new TextDecoder().decode(bytes));
  const read = (bytes) => new Promise((resolve, reject) => {
    const here = () => { try { resolve(readHere(bytes)); } catch (e) { reject(e); } };
    if (reader === undefined) {
      try { reader = new Worker(URL.createObjectURL(new Blob([READER], { type: "text/javascript" }))); } catch (e) { reader = null; }
    }
    if (!reader) return here();
    reader.onmessage = (e) => (e.data.ok ? resolve(e.data.value) : reject(e.data.why));
    reader.onerror = (e) => { if (e && e.preventDefault) e.preventDefault(); reader = null; here(); };
    try { reader.postMessage(bytes); } catch (e) { reader = null; here(); }
  });
  // Records that came while a large answer is being read wait behind it, so
  // the page meets every record in the order it was sent.
  const waiting = [];
  let reading = false;
  const run = () => {
    while (!reading && waiting.length) {
      try { waiting.shift()(); } catch (e) { console.error(e); }
    }
  };
  const readAnswer = (id, bytes) => {
    reading = true;
    read(bytes)
      .then((value) => settle(id, true, value), (e) => settle(id, false, "The answer could not be read (" + String((e && e.message) || e) + ")."))
      .then(() => { reading = false; run(); });
  };
  // A batch holds one record per line: "E" event name, tab, payload; "S" call
  // id, tab, 1 or 0, tab, value; "O" terminal id, tab, how many of `bytes`
  // are its output; "A" call id, tab, how many of `bytes` are the JSON of the
  // value it resolves with (the bytes of "O" and "A" records follow each
  // other in their order). Names, ids, payloads and values are JSON.
  const deliver = (batch, bytes) => {
    let offset = 0;
    let held = null;
    for (let at = 0; at < batch.length;) {
      let end = batch.indexOf("\n", at);
      if (end < 0) end = batch.length;
      const tab = batch.indexOf("\t", at);
      const head = JSON.parse(batch.slice(at + 1, tab));
      const kind = batch[at];
      let step = null;
      if (kind === "O" || kind === "A") {
        const size = Number(batch.slice(tab + 1, end));
        const data = bytes.subarray(offset, offset + size);
        offset += size;
        if (kind === "O") step = () => emit("pty-output", { id: head, data });
        else step = () => readAnswer(head, data);
      } else if (kind === "E") {
        const from = tab + 1, to = end;
        step = () => emit(head, JSON.parse(batch.slice(from, to)));
      } else if (kind === "S") {
        const ok = batch[tab + 1] === "1", from = tab + 3, to = end;
        step = () => settle(head, ok, JSON.parse(batch.slice(from, to)));
      }
      if (step) {
        if (reading || waiting.length) waiting.push(step);
        else {
          const h = step();
          if (Array.isArray(h)) held = (held || []).concat(h);
        }
      }
      at = end + 1;
    }
    if (held) return Promise.all(held.map((p) => Promise.resolve(p).then(() => {}, () => {})));
  };
  Object.defineProperty(window, "__corvexIpc", { value: Object.freeze({ settle, emit, deliver }) });
})();
)JS";

}  // namespace

// Gives 32 lowercase hex digits made from 16 random bytes, so the key is plain ASCII and needs no
// escaping in the script or in a message.
std::string random_key() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Without randomness no key can be trusted; refuse to run the bridge at all.
        std::fputs("the bridge key could not be made: no secure random source\n", stderr);
        std::abort();
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // The high half goes first: the byte 0x3F is written "3f".
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
    return out;
}

// Works on a copy of the template, so each call can take another key. Both placeholders must be
// present in it: a failed find gives npos, and replace then throws.
std::string page_script(std::string_view key) {
    std::string script(PAGE_SCRIPT);
    auto at = script.find("@KEY@");
    // The 5 here and the 7 below are the lengths of the placeholders. The key goes in as a JSON
    // string, quotes included, which is also a valid script literal.
    script.replace(at, 5, js_json(Json(std::string(key))));
    at = script.find("@DEPTH@");
    script.replace(at, 7, std::to_string(kJsonDepthLimit));
    return script;
}

// Checks the key before it looks at the call id, the command or the payload, so a message with
// another key is turned down whatever else it holds. The error texts matter beyond being shown:
// refusal_record compares some of them word for word to choose its sentence, so a text changed
// here must be changed there too.
std::expected<Message, std::string> read_message(std::string_view json, std::string_view key) {
    auto parsed = parse_json(json);
    if (!parsed) return std::unexpected(parsed.error().message);
    Json doc = std::move(*parsed);
    if (!doc.is_object()) return std::unexpected("the message is not an object");
    auto k = doc.find("key");
    if (k == doc.end() || !k->is_string()) return std::unexpected("the message carries no key");
    const auto& given = k->get_ref<const std::string&>();
    // The sizes are compared first because CRYPTO_memcmp reads key.size() bytes from both sides.
    // Its running time does not depend on where the first difference lies, so timing tells nothing
    // about how much of a guess was right.
    if (given.size() != key.size() || CRYPTO_memcmp(given.data(), key.data(), key.size()) != 0)
        return std::unexpected("the message carries the wrong key");
    auto id = doc.find("id");
    auto cmd = doc.find("cmd");
    if (id == doc.end() || !id->is_string() || cmd == doc.end() || !cmd->is_string())
        return std::unexpected("the message names no call id or command");
    // The payload starts as an empty object, which is what a command gets when the message has
    // neither "bytes" nor "args".
    Message message{.id = id->get<std::string>(), .name = cmd->get<std::string>(), .payload = Json::object()};
    // "bytes" wins when both members are there; the page script writes one or the other.
    if (auto bytes = doc.find("bytes"); bytes != doc.end()) {
        if (!bytes->is_string()) return std::unexpected("the message's bytes are not text");
        gsize length = 0;
        guchar* raw = g_base64_decode(bytes->get_ref<const std::string&>().c_str(), &length);
        // The length is passed explicitly because the decoded data may hold zero bytes. The string
        // takes a copy, so the buffer from GLib can be freed right after.
        message.payload = command::RawBytes{std::string(reinterpret_cast<const char*>(raw), length)};
        g_free(raw);
    } else if (auto args = doc.find("args"); args != doc.end()) {
        // Kept as written too, for the arguments whose readers must see a key given twice.
        auto written = json_raw::member(json, "args");
        // The fallback dump has to come before the next line moves the arguments out of the
        // document. For {"a":1,"a":2} the written text still shows both members, while the parsed
        // object holds one.
        std::string text = written ? std::move(*written) : args->dump();
        message.payload = command::JsonText{.value = std::move(*args), .text = std::move(text)};
    }
    return message;
}

namespace {

// The layout is fixed by deliver, which reads the flag one place after the first tab and the value
// from three places after it. The value is pasted in unescaped, so it must be JSON without a raw
// line break, or the record would end early. Id "k.7" with the value 42 gives S"k.7", tab, 1, tab,
// 42.
std::string settle_record(std::string_view id, bool ok, std::string_view value) {
    std::string record = "S" + js_json(Json(std::string(id))) + (ok ? "\t1\t" : "\t0\t");
    record += value;
    record += '\n';
    return record;
}

}  // namespace

std::string answer_record(std::string_view id, const Result<Json>& answer) {
    // An error is written as its rejection value with the flag 0, which makes the page reject the
    // promise with that value.
    return settle_record(id, answer.has_value(),
                         answer ? json_raw::answer_text(*answer) : js_json(answer.error().rejection_value()));
}

// Decides how an answer travels: inside its record, or as separate bytes that the page can hand to
// its worker for parsing.
AnswerParts answer_parts(std::string_view id, const Result<Json>& answer) {
    // A failure stays in its record whatever its length, because an "A" record has no flag and
    // resolves the promise once its JSON is read.
    if (!answer) return {.record = answer_record(id, answer), .bytes = {}};
    std::string value = json_raw::answer_text(*answer);
    // An answer of exactly LARGE_ANSWER bytes already goes the separate way.
    if (value.size() < LARGE_ANSWER) return {.record = settle_record(id, true, value), .bytes = {}};
    // The size must be read before the value is moved into the second member; braced initialisers
    // run from left to right, so this order matters. It counts bytes, not characters, as deliver
    // uses it to cut its piece out of the shared byte array.
    return {.record = "A" + js_json(Json(std::string(id))) + "\t" + std::to_string(value.size()) + "\n",
            .bytes = std::move(value)};
}

// For payloads still held as a JSON value; event_text_record makes the same record from text that
// is already written.
std::string event_record(std::string_view event, const Json& payload) {
    return "E" + js_json(Json(std::string(event))) + "\t" + json_raw::answer_text(payload) + "\n";
}

// The payload goes in as it is and must be complete JSON on a single line. Text that does not
// parse makes the page's step throw, and if nothing was waiting before it, the rest of that batch
// is not run.
std::string event_text_record(std::string_view event, std::string_view payload) {
    std::string record = "E" + js_json(Json(std::string(event))) + "\t";
    record += payload;
    record += '\n';
    return record;
}

// Carries only the count; the output itself travels in the byte array beside the batch, in the
// same order as the records. With sizes 5 and 3, the second record gets bytes 5 to 7, so a wrong
// size or order would shift all later pieces.
std::string output_record(std::string_view id, std::size_t size) {
    return "O" + js_json(Json(std::string(id))) + "\t" + std::to_string(size) + "\n";
}

// Turns a failed read_message into an answer the page can match to its call. Gives none when the
// key is wrong or the id cannot be read, since there is then no call to reject.
std::optional<std::string> refusal_record(std::string_view json, std::string_view key, std::string_view reason) {
    // The whole message did not parse (or was refused after its key was
    // checked): its key and id are read from their own members, which the
    // page writes as plain texts whatever the arguments hold.
    const auto text_member = [&](std::string_view name) -> std::optional<std::string> {
        // The member comes back as it is written in the message, quotes and escapes included, so
        // it is parsed once more to get the plain text. A number or an object in its place counts
        // as absent.
        auto written = json_raw::member(json, name);
        if (!written) return std::nullopt;
        auto value = parse_json(*written);
        if (!value || !value->is_string()) return std::nullopt;
        return value->get<std::string>();
    };
    auto given = text_member("key");
    if (!given || given->size() != key.size() || CRYPTO_memcmp(given->data(), key.data(), key.size()) != 0)
        return std::nullopt;
    auto id = text_member("id");
    // From here on the id is known, so the reason that names both the call id and the command is
    // put down to the command alone.
    if (!id) return std::nullopt;
    std::string why;
    if (reason.starts_with("The JSON text is nested deeper than"))
        why = fmt::format("its arguments are nested deeper than {} levels", kJsonDepthLimit);
    else if (reason == "the message's bytes are not text")
        why = "its bytes could not be read";
    else if (reason == "the message names no call id or command")
        why = "it names no command";
    else if (reason.starts_with("number overflow"))
        why = "its arguments hold a number too large to read";
    else
        why = "its arguments are not well-formed text (half of a surrogate pair, for example)";
    // Sent as an ordinary failed answer, so the page needs no separate path for refusals. The
    // sentence has the same form as the one the script builds for the calls it refuses itself.
    return answer_record(*id, fail(fmt::format("Corvex Code refused this call: {}.", why)));
}

// Serves messages that never became JSON text, so the key and the id come in separately, each
// possibly absent. The key has to match here as well before anything is answered.
std::optional<std::string> unwritable_record(const std::optional<std::string>& given_key,
                                             const std::optional<std::string>& id, std::string_view key,
                                             std::string_view engine_error) {
    // The order of these tests matters: the key is known to be present before it is read, and the
    // sizes are equal before the bytes are compared.
    if (!given_key || given_key->size() != key.size() ||
        CRYPTO_memcmp(given_key->data(), key.data(), key.size()) != 0 || !id)
        return std::nullopt;
    // The engine gives up on deep values when its stack runs out; the page's
    // words for that are those of the parser's own depth limit.
    const std::string why = engine_error.find("call stack") != std::string_view::npos
                                ? fmt::format("its arguments are nested deeper than {} levels", kJsonDepthLimit)
                                : std::string("its arguments cannot be written out (a value that holds itself, for "
                                              "example)");
    return answer_record(*id, fail(fmt::format("Corvex Code refused this call: {}.", why)));
}

std::string not_found_text(std::string_view name) { return "Command " + utf8::shortened(name) + " not found"; }

}  // namespace corvex::shell::bridge
