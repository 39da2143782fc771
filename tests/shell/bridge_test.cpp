// The page script runs in a real JavaScript engine here (JavaScriptCore), with
// a stand-in for WebKit's message channel, so the whole round trip is checked:
// what the page posts, what the native side reads, and how answers and events
// come back.
#include "shell/bridge.hpp"
#include "shell/posted.hpp"

#include "base/json_raw.hpp"

#include <jsc/jsc.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvex::shell::bridge {
namespace {

constexpr std::string_view KEY = "0123456789abcdef0123456789abcdef";

constexpr const char* PRELUDE = R"JS(
globalThis.window = globalThis;
window.top = window;
window.__posted = [];
window.__errors = [];
window.console = { error(e) { window.__errors.push(String(e)); } };
// The channel hands over what it can copy; here only texts are taken, as the
// page posts its calls.
window.webkit = { messageHandlers: { corvex: { postMessage(m) {
  if (typeof m !== "string") throw new TypeError("the stand-in channel takes only texts");
  window.__posted.push(m);
} } } };
window.Node = class {};
window.crypto = { getRandomValues(a) { for (let i = 0; i < a.length; i++) a[i] = 1000 + i; return a; } };
window.btoa = (s) => {
  const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  let out = "";
  for (let i = 0; i < s.length; i += 3) {
    const n = (s.charCodeAt(i) << 16) | ((s.charCodeAt(i + 1) || 0) << 8) | (s.charCodeAt(i + 2) || 0);
    out += abc[(n >> 18) & 63] + abc[(n >> 12) & 63] + (i + 1 < s.length ? abc[(n >> 6) & 63] : "=") + (i + 2 < s.length ? abc[n & 63] : "=");
  }
  return out;
};
window.TextDecoder = class {
  decode(bytes) {
    let s = "";
    for (const b of bytes) s += String.fromCharCode(b);
    return decodeURIComponent(escape(s));
  }
};
)JS";

// A stand-in for the page's workers: a worker runs its script (given as a
// Blob) with its own `postMessage`, and each message to it and from it waits
// in `__work` until the test calls `__runWork()`. With `fail` set, a worker
// answers every message with an error instead.
constexpr const char* WORKERS = R"JS(
window.__work = [];
window.__runWork = () => { while (__work.length) __work.shift()(); };
window.Blob = class { constructor(parts) { this.text = parts.join(""); } };
window.URL = { createObjectURL(blob) { return blob; } };
window.__started = 0;
window.Worker = class {
  constructor(blob) {
    __started++;
    const post = (data) => __work.push(() => this.onmessage({ data }));
    this.handle = new Function("postMessage", "let onmessage;\n" + blob.text + "\nreturn onmessage;")(post);
  }
  postMessage(data) {
    __work.push(() => (window.fail ? this.onerror({ preventDefault() {} }) : this.handle({ data })));
  }
};
)JS";

class Page {
public:
    explicit Page(bool top_frame = true) : m_context(jsc_context_new()) {
        eval(PRELUDE);
        if (!top_frame) eval("window.top = {};");
        eval(page_script(KEY));
    }
    ~Page() { g_object_unref(m_context); }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // Evaluates `code`; fails the test on an exception. Returns the value as JSON text.
    std::string eval(const std::string& code) {
        JSCValue* value = jsc_context_evaluate(m_context, code.c_str(), static_cast<gssize>(code.size()));
        if (JSCException* e = jsc_context_get_exception(m_context)) {
            ADD_FAILURE() << "script threw: " << jsc_exception_get_message(e) << "\n" << code;
            jsc_context_clear_exception(m_context);
        }
        char* json = value ? jsc_value_to_json(value, 0) : nullptr;
        std::string out = json ? json : "undefined";
        g_free(json);
        if (value) g_object_unref(value);
        return out;
    }
    Json json(const std::string& code) { return Json::parse(eval(code)); }
    // Runs a batch as the web process module does: the records as a string,
    // the terminal bytes as one Uint8Array.
    void deliver(const std::string& batch, std::string_view bytes = {}) {
        Json values = Json::array();
        for (unsigned char b : bytes) values.push_back(b);
        eval(fmt::format("window.__corvexIpc.deliver({}, new Uint8Array({}));", Json(batch).dump(), values.dump()));
    }
    // `window.__last`, as the window's channel hands a message over: a value, not text.
    JSCValue* last_posted() { return jsc_context_get_value(m_context, "__last"); }

    std::vector<std::string> posted() {
        std::vector<std::string> out;
        for (const auto& p : json("window.__posted")) out.push_back(p.get<std::string>());
        return out;
    }

private:
    JSCContext* m_context;
};

TEST(Bridge, InvokePostsTheKeyTheCallAndItsArguments) {
    Page page;
    page.eval("corvex.invoke('open_link', { target: 'a.txt', reveal: false }); corvex.invoke('computer_name');");
    auto posted = page.posted();
    ASSERT_EQ(posted.size(), 2u);
    auto first = read_message(posted[0], KEY);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->name, "open_link");
    EXPECT_EQ(std::get<command::JsonText>(first->payload).value, Json::parse(R"({"target":"a.txt","reveal":false})"));
    auto second = read_message(posted[1], KEY);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<command::JsonText>(second->payload).value, Json::object());
    EXPECT_NE(first->id, second->id);
}

TEST(Bridge, ArgumentsKeepTheTextTheyWereWrittenIn) {
    // A key given twice survives only in the text; the strict readers look there.
    const std::string args = R"({"merges": [{"task":7,"mr":"a","mr":"b"}], "n": 1e2})";
    auto message = read_message(R"({"key":")" + std::string(KEY) + R"(","id":"c1","cmd":"token_account","args":)" +
                                    args + "}",
                                KEY);
    ASSERT_TRUE(message) << message.error();
    const auto& given = std::get<command::JsonText>(message->payload);
    EXPECT_EQ(given.text, R"({"merges":[{"task":7,"mr":"a","mr":"b"}],"n":1e2})");
    EXPECT_EQ(given.value["merges"][0]["mr"], "b");
}

TEST(Bridge, BytesTravelAsRawBytes) {
    Page page;
    page.eval("corvex.invoke('save_attachment', new Uint8Array([0, 255, 10, 65, 66]));");
    auto message = read_message(page.posted().at(0), KEY);
    ASSERT_TRUE(message) << message.error();
    ASSERT_TRUE(std::holds_alternative<command::RawBytes>(message->payload));
    EXPECT_EQ(std::get<command::RawBytes>(message->payload).bytes, std::string("\0\xff\x0a" "AB", 5));
}

TEST(Bridge, MessagesWithoutTheRightKeyAreRefused) {
    Page page;
    page.eval("corvex.invoke('computer_name');");
    Json forged = Json::parse(page.posted().at(0));
    EXPECT_TRUE(read_message(forged.dump(), KEY));
    forged["key"] = "guessed";
    EXPECT_EQ(read_message(forged.dump(), KEY).error(), "the message carries the wrong key");
    forged["key"] = std::string(KEY.substr(0, 31)) + "0";
    EXPECT_EQ(read_message(forged.dump(), KEY).error(), "the message carries the wrong key");
    forged.erase("key");
    EXPECT_EQ(read_message(forged.dump(), KEY).error(), "the message carries no key");
    EXPECT_EQ(read_message("[1,2]", KEY).error(), "the message is not an object");
    EXPECT_EQ(read_message(R"({"key":"0123456789abcdef0123456789abcdef","id":"1"})", KEY).error(),
              "the message names no call id or command");
}

// A call of the app's own page that the native side cannot read is rejected
// with a sentence, so the page's promise settles; a message without the key
// still gets nothing.
TEST(Bridge, ACallThatCannotBeReadIsRejectedWithASentence) {
    Page page;
    page.eval(R"(
      window.results = {};
      const deep = (n) => { let v = 1; for (let i = 0; i < n; i++) v = [v]; return v; };
      corvex.invoke('code_stat', { paths: ['a\uD800b'] }).then(v => results.lone = { ok: v }, e => results.lone = { err: e });
      corvex.invoke('code_stat', { paths: deep(300) }).then(v => results.deep = { ok: v }, e => results.deep = { err: e });
      corvex.invoke('code_stat', { paths: ['fine \uD83D\uDE00'] });
    )");
    const auto posted = page.posted();
    ASSERT_EQ(posted.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        auto refused = read_message(posted[i], KEY);
        ASSERT_FALSE(refused) << posted[i].substr(0, 120);
        auto record = refusal_record(posted[i], KEY, refused.error());
        ASSERT_TRUE(record) << refused.error();
        page.deliver(*record);
    }
    EXPECT_EQ(page.json("results"),
              Json::parse(R"({"lone":{"err":"Corvex Code refused this call: its arguments are not well-formed text )"
                          R"((half of a surrogate pair, for example)."},)"
                          R"("deep":{"err":"Corvex Code refused this call: its arguments are nested deeper than 256 )"
                          R"(levels."}})"));
    // A whole pair is read as it was written.
    auto whole = read_message(posted[2], KEY);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(std::get<command::JsonText>(whole->payload).value["paths"][0], "fine \U0001F600");

    // A number past what a double holds is refused as such, not as broken text.
    const std::string huge = R"({"key":")" + std::string(KEY) + R"(","id":"x.5","cmd":"a","args":{"n":1e999}})";
    auto overflow = read_message(huge, KEY);
    ASSERT_FALSE(overflow);
    auto overflow_record = refusal_record(huge, KEY, overflow.error());
    ASSERT_TRUE(overflow_record) << overflow.error();
    EXPECT_EQ(*overflow_record,
              answer_record("x.5", fail("Corvex Code refused this call: its arguments hold a number too large to read.")));

    // Without the right key, or without an id, nothing is answered.
    EXPECT_FALSE(refusal_record(R"({"key":"guessed","id":"x.1","cmd":"a","args":{"p":"\ud800"}})", KEY, "parse error"));
    const std::string no_id = R"({"key":")" + std::string(KEY) + R"(","cmd":"a","args":{"p":"\ud800"}})";
    EXPECT_FALSE(refusal_record(no_id, KEY, "parse error"));
}

// A posted message that the engine cannot write out as JSON (arguments
// nested past its stack, a value that holds itself) still gets one answer
// from its own key and id: the same refusal as a message that was written
// but nested too deeply, or words of its own. Without the key, nothing.
TEST(Bridge, AMessageTooDeepForTheEngineToWriteIsRefusedOnce) {
    Page page;
    page.eval(R"(
      window.results = {};
      window.deep = (n) => { let v = 1; for (let i = 0; i < n; i++) v = [v]; return v; };
      window.itself = []; itself.push(itself);
      for (const i of [0, 1]) corvex.invoke('x', {}).then(v => results[i] = { ok: v }, e => results[i] = { err: e });
    )");
    const auto calls = page.posted();
    ASSERT_EQ(calls.size(), 2u);
    const std::string deep_words = "Corvex Code refused this call: its arguments are nested deeper than 256 levels.";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"deep(50000)", deep_words},
        {"itself",
         "Corvex Code refused this call: its arguments cannot be written out (a value that holds itself, for "
         "example)."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = Json::parse(calls[i])["id"].get<std::string>();
        page.eval("window.__last = { key: '" + std::string(KEY) + "', id: '" + id + "', cmd: 'x', args: { v: " +
                  cases[i].first + " } }; 0");
        JSCValue* value = page.last_posted();
        Posted posted = read_posted(value, KEY);
        g_object_unref(value);
        ASSERT_TRUE(posted.unwritable) << cases[i].first;
        ASSERT_TRUE(posted.refusal) << cases[i].first << ": " << posted.why;
        page.deliver(*posted.refusal);
        EXPECT_EQ(page.json("results")[std::to_string(i)]["err"], cases[i].second) << posted.why;
    }

    // A message of a frame without the key is not answered.
    page.eval("window.__last = { key: 'guessed', id: 'x.1', cmd: 'a', args: deep(50000) }; 0");
    JSCValue* forged = page.last_posted();
    Posted refused = read_posted(forged, KEY);
    g_object_unref(forged);
    EXPECT_TRUE(refused.unwritable);
    EXPECT_FALSE(refused.refusal);
    // A message the engine can write is handed on as text.
    page.eval("window.__last = { key: 'k', id: 'x.2', cmd: 'a', args: {} }; 0");
    JSCValue* plain = page.last_posted();
    Posted fine = read_posted(plain, KEY);
    g_object_unref(plain);
    EXPECT_FALSE(fine.unwritable);
    EXPECT_EQ(Json::parse(fine.text), Json::parse(R"({"key":"k","id":"x.2","cmd":"a","args":{}})"));
}

// Arguments far deeper than the native side reads never leave the page:
// the channel would drop them unanswered. They are refused there, with the
// native side's words; a value that holds itself too. Deep but carried ones
// still go.
TEST(Bridge, ArgumentsTooDeepToCarryAreRefusedByThePage) {
    Page page;
    page.eval(R"(
      window.results = {};
      const deep = (n, leaf) => { let v = leaf; for (let i = 0; i < n; i++) v = [v]; return v; };
      const itself = { a: [] }; itself.a.push(itself);
      corvex.invoke('x', { paths: deep(50000, 1) }).then(v => results.deep = { ok: v }, e => results.deep = { err: e });
      corvex.invoke('x', { paths: [1, { b: deep(20000, 'z') }] }).then(v => results.inner = { ok: v }, e => results.inner = { err: e });
      corvex.invoke('x', itself).then(v => results.itself = { ok: v }, e => results.itself = { err: e });
      corvex.invoke('x', { paths: deep(9000, 1) });
      corvex.invoke('x', new Uint8Array(4));
    )");
    const std::string words = "Corvex Code refused this call: its arguments are nested deeper than 256 levels.";
    EXPECT_EQ(page.json("results"),
              Json({{"deep", {{"err", words}}},
                    {"inner", {{"err", words}}},
                    {"itself", {{"err", "Corvex Code refused this call: its arguments hold a value that holds itself."}}}}));
    EXPECT_EQ(page.posted().size(), 2u);
}

// What the engine's channel would drop without a word, or JSON cannot
// write, is refused on the page in words, so every call settles once; parts
// shared many times over are walked once each, not once per path.
TEST(Bridge, ArgumentsJsonCannotCarryAreRefusedInWords) {
    Page page;
    page.eval(R"(
      window.results = {};
      const shared = (n) => { let v = { leaf: 1 }; for (let i = 0; i < n; i++) v = { a: v, b: [v, v] }; return v; };
      const cases = {
        fn: { on: () => 1 },
        fnInList: { paths: ['a', function () {}] },
        node: { where: new Node() },
        symbol: { s: Symbol('x') },
        big: { n: 10n },
        sharedDeep: shared(40),
      };
      for (const [name, args] of Object.entries(cases))
        corvex.invoke('x', args).then(v => results[name] = { ok: v }, e => results[name] = { err: e });
      corvex.invoke('x', { tree: shared(6), skipped: undefined });
    )");
    const auto refused = [](const std::string& why) { return Json{{"err", "Corvex Code refused this call: " + why}}; };
    EXPECT_EQ(page.json("results"), Json({{"fn", refused("its arguments hold a function.")},
                                          {"fnInList", refused("its arguments hold a function.")},
                                          {"node", refused("its arguments hold an element of the page.")},
                                          {"symbol", refused("its arguments hold a Symbol.")},
                                          {"big", refused("its arguments hold a BigInt.")},
                                          {"sharedDeep", refused("its arguments are too large to send.")}}));
    // Shared parts that write out to a bounded text go, each share written out.
    const auto posted = page.posted();
    ASSERT_EQ(posted.size(), 1u);
    auto message = read_message(posted[0], KEY);
    ASSERT_TRUE(message) << message.error();
    const Json& tree = std::get<command::JsonText>(message->payload).value["tree"];
    EXPECT_EQ(tree["b"][1]["a"]["b"][0]["a"]["a"]["a"]["leaf"], 1);
    EXPECT_FALSE(std::get<command::JsonText>(message->payload).value.contains("skipped"));
}

// The page's text reaches the native side as it was written.
TEST(Bridge, APostedTextIsReadAsTheMessage) {
    Page page;
    page.eval(R"(window.__last = '{"key":"k","id":"x.3","cmd":"a","args":{"n":1e2}}'; 0)");
    JSCValue* value = page.last_posted();
    Posted posted = read_posted(value, KEY);
    g_object_unref(value);
    EXPECT_FALSE(posted.unwritable);
    EXPECT_EQ(posted.text, R"({"key":"k","id":"x.3","cmd":"a","args":{"n":1e2}})");
}

TEST(Bridge, EachCallSettlesOnceWithItsOwnAnswer) {
    Page page;
    page.eval(R"(
      window.results = {};
      corvex.invoke('a').then(v => results.a = { ok: v }, e => results.a = { err: e });
      corvex.invoke('b').then(v => results.b = { ok: v }, e => results.b = { err: e });
    )");
    auto posted = page.posted();
    auto a = read_message(posted.at(0), KEY).value();
    auto b = read_message(posted.at(1), KEY).value();
    page.deliver(answer_record(b.id, fail(not_found_text("b"))));
    page.deliver(answer_record(a.id, Json::parse(R"({"n": 1})")));
    page.deliver(answer_record(a.id, Json(2)));             // a second answer changes nothing
    page.deliver(answer_record("unknown.9", Json(3)));      // nor does an answer to no call
    EXPECT_EQ(nlohmann::json::parse(page.eval("results")),
              nlohmann::json::parse(R"({"a":{"ok":{"n":1}},"b":{"err":"Command b not found"}})"));
}

TEST(Bridge, AnswersCarryAnyTextIntact) {
    Page page;
    page.eval("window.got = null; corvex.invoke('x').then(v => window.got = v);");
    auto m = read_message(page.posted().at(0), KEY).value();
    std::string tricky = "quote \" back \\ </script> \u2028 line \u2029 tab\t end\n nul-free ünïcode";
    page.deliver(answer_record(m.id, Json(tricky)));
    EXPECT_EQ(page.json("got"), Json(tricky));

    page.eval("corvex.invoke('y').then(v => window.got = v);");
    auto n = read_message(page.posted().at(1), KEY).value();
    page.deliver(answer_record(n.id, Json(std::string("bad \xff byte"))));  // invalid UTF-8 must not break the script
    EXPECT_TRUE(page.json("got").is_string());
}

// An answer written as text on the native side reaches the page as the
// value that text spells, not as the carrier it travelled in.
TEST(Bridge, WrittenAnswersReachThePageAsTheirValue) {
    Page page;
    page.eval("window.got = null; corvex.invoke('w').then(v => window.got = v);");
    auto m = read_message(page.posted().at(0), KEY).value();
    const std::string text = R"({"files":[{"path":"tab\tline\nquote\" \u2028 ü"}],"n":1,"none":null})";
    page.deliver(answer_record(m.id, json_raw::written(text)));
    EXPECT_EQ(page.json("got"), Json::parse(text));
}

// So does an event's payload written as text.
TEST(Bridge, WrittenEventPayloadsReachListenersAsTheirValue) {
    Page page;
    page.eval("window.heard = []; corvex.listen('agent-event', e => heard.push(e.payload));");
    const std::string text = R"({"event":{"text":"tab\tline\nquote\" \u2028 ü \u0000"},"raw":[1,-2,true,null,{}]})";
    page.deliver(event_record("agent-event", json_raw::written(text)) + event_record("agent-event", Json::parse(text)));
    EXPECT_EQ(page.json("heard"), Json::array({Json::parse(text), Json::parse(text)}));
}

TEST(Bridge, EventsReachEveryListenerUntilItUnlistens) {
    Page page;
    page.eval(R"(
      window.heard = [];
      window.stop = corvex.listen('menu-help', e => heard.push(['first', e.event, e.payload]));
      corvex.listen('menu-help', () => { throw new Error('listener broke'); });
      corvex.listen('menu-help', e => heard.push(['second', e.payload]));
      corvex.listen('other', e => heard.push(['other']));
    )");
    page.deliver(event_record("menu-help", Json("mail")));
    page.eval("stop();");
    page.deliver(event_record("menu-help", Json(nullptr)));
    EXPECT_EQ(page.json("heard"), Json::parse(R"([["first","menu-help","mail"],["second","mail"],["second",null]])"));
    EXPECT_EQ(page.json("__errors").size(), 2u);  // the broken listener is reported, the others still ran
}

// A payload handed on as written text makes the very record its value would.
TEST(Bridge, AWrittenEventIsTheRecordOfItsValue) {
    for (const char* text : {R"({"type":"agent","data":{"t":"a\tb\nc \u0001 \"q\" \\ é ✓","n":[1,-2,0.5]},"r":"/p"})",
                             "null", R"("x")"}) {
        EXPECT_EQ(event_text_record("tick", text), event_record("tick", Json::parse(text))) << text;
    }
}

TEST(Bridge, ABatchRunsItsRecordsInOrderWhateverTheyHold) {
    Page page;
    page.eval(R"(
      window.heard = [];
      corvex.listen('tick', e => heard.push(['tick', e.payload]));
      window.kinds = [];
      corvex.listen('pty-output', e => {
        kinds.push(e.payload.data instanceof Uint8Array);
        heard.push(['output', { id: e.payload.id, data: Array.from(e.payload.data) }]);
      });
      corvex.invoke('x').then(v => window.answer = v);
    )");
    auto call = read_message(page.posted().at(0), KEY).value();
    // Ids and payloads with the separators themselves, quotes and text beyond
    // ASCII; output of bytes that are no text, of a line end and tab, and none.
    const std::string odd = "say \"hi\"\\\tthere\n";
    const std::vector<std::pair<std::string, std::string>> outputs{
        {"plain", "hi!"}, {odd, std::string("\0\xff\n", 3)}, {"café ✓", "\xe2\x82"}, {"", ""}, {"plain", "\xac\t"}};
    std::string batch = event_record("tick", Json(1));
    std::string bytes;
    for (size_t i = 0; i < outputs.size(); ++i) {
        batch += output_record(outputs[i].first, outputs[i].second.size());
        bytes += outputs[i].second;
        if (i == 1) batch += answer_record(call.id, Json("done"));
    }
    batch += event_record("tick", Json{{"text", "a\tb\nc"}});
    page.deliver(batch, bytes);
    Json expected = Json::array();
    expected.push_back({"tick", 1});
    for (const auto& [id, data] : outputs) {
        Json values = Json::array();
        for (unsigned char b : data) values.push_back(b);
        expected.push_back({"output", Json{{"id", id}, {"data", values}}});
    }
    expected.push_back({"tick", Json{{"text", "a\tb\nc"}}});
    EXPECT_EQ(page.json("heard"), expected);
    EXPECT_EQ(page.json("answer"), Json("done"));
    EXPECT_EQ(page.json("kinds"), Json::array({true, true, true, true, true})) << "output reached a listener as no Uint8Array";
}

TEST(Bridge, OnlyALargeAnswerTravelsAsBytes) {
    // A string value's JSON is its characters and two quotes.
    auto value_of = [](std::size_t json_size) { return Json(std::string(json_size - 2, 'x')); };
    struct Case {
        const char* what;
        Result<Json> answer;
        bool as_bytes;
    };
    const std::vector<Case> cases{
        {"a small answer", Json{{"n", 1}}, false},
        {"just under the limit", value_of(LARGE_ANSWER - 1), false},
        {"at the limit", value_of(LARGE_ANSWER), true},
        {"well over it", value_of(3 * LARGE_ANSWER), true},
        {"a long refusal", fail(std::string(2 * LARGE_ANSWER, 'r')), false},
    };
    for (const auto& c : cases) {
        auto parts = answer_parts("p.1", c.answer);
        if (c.as_bytes) {
            EXPECT_EQ(parts.bytes, json_raw::answer_text(*c.answer)) << c.what;
            EXPECT_EQ(parts.record, "A\"p.1\"\t" + std::to_string(parts.bytes.size()) + "\n") << c.what;
        } else {
            EXPECT_EQ(parts.record, answer_record("p.1", c.answer)) << c.what;
            EXPECT_TRUE(parts.bytes.empty()) << c.what;
        }
    }
}

// A large answer with text that needs escaping and text beyond ASCII, as the
// page must get it back.
Json large_value() {
    std::string text;
    while (text.size() < LARGE_ANSWER) text += "line \"q\" \\ tab\t end\n ünï ✓ \u2028 ";
    return Json{{"before", {{"text", text}}}, {"n", 7}, {"list", {1, nullptr, true, "ok"}}};
}

TEST(Bridge, ALargeAnswerIsReadInAWorkerAndWhatFollowsItWaits) {
    Page page;
    page.eval(WORKERS);
    page.eval(R"(
      window.heard = [];
      corvex.listen('tick', e => heard.push(['tick', e.payload]));
      corvex.listen('pty-output', e => heard.push(['output', e.payload.id, Array.from(e.payload.data)]));
      window.results = {};
      corvex.invoke('a').then(v => results.a = v);
      corvex.invoke('b').then(v => results.b = v);
    )");
    auto a = read_message(page.posted().at(0), KEY).value();
    auto b = read_message(page.posted().at(1), KEY).value();
    const Json big = large_value();
    auto parts = answer_parts(a.id, big);
    ASSERT_FALSE(parts.bytes.empty());
    // Output before the answer and after it: each record finds its own bytes.
    page.deliver(output_record("t", 2) + event_record("tick", Json(1)) + parts.record + output_record("t", 3) +
                     answer_record(b.id, Json("small")) + event_record("tick", Json(2)),
                 "hi" + parts.bytes + "abc");
    // A batch that comes while the answer is read waits too.
    page.deliver(event_record("tick", Json(3)));
    EXPECT_EQ(page.json("heard"), Json::parse(R"([["output","t",[104,105]],["tick",1]])"));
    EXPECT_EQ(page.json("results"), Json::object());

    page.eval("__runWork()");
    EXPECT_EQ(page.json("results.a"), big);
    EXPECT_EQ(page.json("results.b"), Json("small"));
    EXPECT_EQ(page.json("heard"),
              Json::parse(R"([["output","t",[104,105]],["tick",1],["output","t",[97,98,99]],["tick",2],["tick",3]])"));

    // The next large answer goes to the same worker.
    page.eval("corvex.invoke('c').then(v => results.c = v);");
    auto c = read_message(page.posted().at(2), KEY).value();
    auto again = answer_parts(c.id, big);
    page.deliver(again.record, again.bytes);
    page.eval("__runWork()");
    EXPECT_EQ(page.json("results.c"), big);
    EXPECT_EQ(page.json("__started"), Json(1));
}

// Where no worker runs, or it fails, the page reads the answer itself and
// the records after it follow.
TEST(Bridge, ALargeAnswerIsReadOnThePageWhereNoWorkerReadsIt) {
    for (const char* setup : {"", "window.fail = true;"}) {
        Page page;
        if (*setup) page.eval(WORKERS);
        page.eval(setup);
        page.eval(R"(
          window.heard = [];
          corvex.listen('tick', e => heard.push(e.payload));
          corvex.invoke('a').then(v => window.got = v);
        )");
        auto a = read_message(page.posted().at(0), KEY).value();
        const Json big = large_value();
        auto parts = answer_parts(a.id, big);
        page.deliver(parts.record + event_record("tick", Json(1)), parts.bytes);
        if (*setup) page.eval("__runWork()");
        EXPECT_EQ(page.json("got"), big) << setup;
        EXPECT_EQ(page.json("heard"), Json::array({1})) << setup;
    }
}

// An answer that is no JSON settles its call with a sentence, and the records
// after it still run.
TEST(Bridge, AnUnreadableLargeAnswerIsRefusedWithASentence) {
    Page page;
    page.eval(WORKERS);
    page.eval(R"(
      window.heard = [];
      corvex.listen('tick', e => heard.push(e.payload));
      corvex.invoke('a').then(v => window.got = { ok: v }, e => window.got = { err: e });
    )");
    auto a = read_message(page.posted().at(0), KEY).value();
    const std::string bytes = "{\"cut\": ";
    page.deliver("A" + Json(a.id).dump() + "\t" + std::to_string(bytes.size()) + "\n" + event_record("tick", Json(1)), bytes);
    page.eval("__runWork()");
    const Json got = page.json("got");
    ASSERT_TRUE(got.contains("err")) << got.dump();
    EXPECT_TRUE(got["err"].get<std::string>().starts_with("The answer could not be read (")) << got.dump();
    EXPECT_EQ(page.json("heard"), Json::array({1}));
}

TEST(Bridge, TheApiCannotBeReplacedByThePage) {
    Page page;
    page.eval("window.corvex = null; window.__corvexIpc = null;");
    EXPECT_EQ(page.eval("typeof window.corvex.invoke"), "\"function\"");
    EXPECT_EQ(page.eval("typeof window.__corvexIpc.settle"), "\"function\"");
}

TEST(Bridge, ASubFrameGetsNoApi) {
    Page frame(/*top_frame=*/false);
    EXPECT_EQ(frame.eval("typeof window.corvex"), "\"undefined\"");
    EXPECT_EQ(frame.eval("typeof window.__corvexIpc"), "\"undefined\"");
}

TEST(Bridge, LaunchKeysAreFreshHex) {
    auto a = random_key();
    auto b = random_key();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvex::shell::bridge
