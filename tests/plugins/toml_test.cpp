/*
 * Checks the reading and editing of Codex's config.toml, where servers are tables under
 * mcp_servers. Text goes through toml_servers, which finds the servers with their entries and line
 * spans, and toml_definition turns one of them into the common Entry. In the other direction
 * toml_of writes a table, and the insert and take-out functions place it in or cut it from
 * existing text. The spans tie the two halves together: they say which lines belong to a server,
 * so they must be exact or an edit would take a neighbour's lines.
 */
#include "plugins/toml.hpp"

#include <gtest/gtest.h>

#include "plugins/edits.hpp"

namespace corvex::plugins {
namespace {

// Stops at the first mismatch with an empty server, so the caller's field checks fail normally
// instead of reading from a missing list or element.
TomlServer only(const std::optional<std::vector<TomlServer>>& servers) {
    EXPECT_TRUE(servers.has_value());
    if (!servers || servers->size() != 1u) {
        ADD_FAILURE() << "not one server";
        return {};
    }
    return servers->front();
}

using Span = std::pair<std::uint64_t, std::uint64_t>;

TEST(TomlReader, RefusesWhatItCannotRead) {
    const char* refused[] = {
        "\xEF\xBB\xBF[mcp_servers.a]\n",  // a byte-order mark is no key character
        "x = 1, y = 2\n",
        "t = { a.b = 1 }\n",
        "k =\n",
        "k = # nothing\n",
        "s = \"a\\ud800\"\n",
        "s = \"open\n\"\n",
        "a = [1, 2\n",
        "s = \"x\\",
        "[unclosed\n",
        "s = '\xff'\n",
    };
    for (const char* text : refused) EXPECT_FALSE(toml_servers(text).has_value()) << text;
    // The reader is more lenient than TOML itself: doubled or missing commas and a stray second
    // value pass. In the last text the closing run has four quotes, of which the first belongs to
    // the string.
    const char* accepted[] = {"", "# only\n\n# comments", "t = { a = 1, }\n", "a = [1,,2,]\n", "x = 1 2\n",
                              "a = [\"x\" \"y\"]\n", "s = '''a''''\n"};
    for (const char* text : accepted) EXPECT_TRUE(toml_servers(text).has_value()) << text;
}

TEST(TomlReader, DecodesStrings) {
    struct Case {
        const char* toml;
        const char* text;
    };
    // The first newline of a multi-line string is dropped, and a backslash at a line's end
    // swallows the break and the indent after it, giving "linemore". Five closing quotes leave two
    // in the text. An unknown escape such as \z yields the letter alone.
    const Case cases[] = {
        {"v = \"a\\bc\"", "a\bc"},
        {"v = \"\\u00e9\"", "\xC3\xA9"},
        {"v = \"\\U0001F600\"", "\xF0\x9F\x98\x80"},
        {"v = \"q\\\"\\\\\"", "q\"\\"},
        {"v = 'C:\\x'", "C:\\x"},
        {"v = \"\"\"\nline\\\n    more\"\"\"", "linemore"},
        {"v = \"\"\"a\"b\"\"\"\"\"", "a\"b\"\""},
        {"v = \"\\z\"", "z"},
        {"v = \"a\rb\"", "a\rb"},
    };
    // Drives the tokenizer by hand in the order key, equals sign, value. The step of one moves
    // past the sign, because value() starts from the current position.
    for (const Case& c : cases) {
        Toks t(c.toml);
        auto path = t.path();
        ASSERT_TRUE(path);
        t.skip_line();
        ASSERT_EQ(t.peek(), '=');
        t.set_pos(t.pos() + 1);
        auto v = t.value();
        ASSERT_TRUE(v) << c.toml;
        EXPECT_EQ(v->text, c.text) << c.toml;
    }
}

TEST(TomlReader, ServerTablesWithTheirKeysAndSpans) {
    // The numbers at the right count lines from zero, as the spans do.
    const std::string text =
        "model = 'x'\n"                    // 0
        "\n"                               // 1
        "# about a\n"                      // 2
        "[mcp_servers.a]\n"                // 3
        "command = 'x'\n"                  // 4
        "args = ['-y', 'pkg']\n"           // 5
        "# stays with a: a blank follows\n"  // 6
        "\n"                               // 7
        "[mcp_servers.a.env]\n"            // 8
        "K = 'v'\n"                        // 9
        "\n"                               // 10
        "# about other\n"                  // 11
        "[other]\n";                       // 12
    auto servers = toml_servers(text);
    const TomlServer a = only(servers);
    EXPECT_EQ(a.name, "a");
    EXPECT_EQ(a.table, 3u);
    EXPECT_FALSE(a.written_inline);
    EXPECT_EQ(a.spans, (std::vector<Span>{{2, 7}, {8, 10}}));
    ASSERT_EQ(a.entries.size(), 3u);
    // Paths are relative to the server, so a key in the sub-table a.env starts with "env" and not
    // with "mcp_servers".
    EXPECT_EQ(a.entries[2].path, (std::vector<std::string>{"env", "K"}));
    TomlEntry def = toml_definition(a);
    EXPECT_EQ(def.entry.command, "x");
    EXPECT_EQ(def.entry.args, (std::vector<std::string>{"-y", "pkg"}));
    EXPECT_EQ(def.entry.env, (Pairs{{"K", "v"}}));
    EXPECT_EQ(def.entry.transport, "stdio");
}

TEST(TomlReader, CarriageReturnsKeepLinesAndSpans) {
    const std::string lf = "# c\n[mcp_servers.a]\nurl = 'u'\n\n[x]\n";
    std::string crlf;
    // Only the line ends differ between the two texts, and since spans count lines rather than
    // bytes they must come out equal.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const TomlServer a = only(toml_servers(lf));
    const TomlServer b = only(toml_servers(crlf));
    EXPECT_EQ(a.spans, b.spans);
    EXPECT_EQ(a.table, b.table);
    EXPECT_EQ(toml_definition(b).entry.url, "u");
}

TEST(TomlReader, InlineServersCannotBeChanged) {
    // Three spellings of the same server: a dotted key, an inline value under [mcp_servers], and
    // an inline map holding everything. None has a header of its own, hence no table line.
    const char* texts[] = {"mcp_servers.b.url = 'u'\n", "[mcp_servers]\nb = { url = 'u' }\n",
                           "mcp_servers = { b = { url = 'u' } }\n"};
    for (const char* text : texts) {
        const TomlServer b = only(toml_servers(text));
        EXPECT_TRUE(b.written_inline) << text;
        EXPECT_FALSE(b.table) << text;
        EXPECT_EQ(toml_definition(b).entry.url, "u") << text;
        // Such a server can be listed and read but not looked up for a change. The refusal names
        // the file so that the user can edit it by hand.
        auto found = toml_find(*toml_servers(text), "b");
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message, "b is written inline in ~/.codex/config.toml; change it there.");
    }
    EXPECT_EQ(toml_find({}, "z").error().message, "~/.codex/config.toml has no server named z any more.");
    // An array of tables is readable TOML but defines no server here, so the result is an empty
    // list and not a failure.
    EXPECT_TRUE(toml_servers("[[mcp_servers.c]]\ncommand = 'x'\n")->empty());
}

TEST(TomlReader, CommentLinesInsideValuesAreNoComments) {
    const std::string text = "[mcp_servers.a]\nargs = [\n# not a comment line\n'x']\n[mcp_servers.b]\nurl = 'u'\n";
    auto servers = toml_servers(text);
    ASSERT_TRUE(servers);
    ASSERT_EQ(servers->size(), 2u);
    EXPECT_EQ((*servers)[0].spans, (std::vector<Span>{{0, 4}}));
    EXPECT_EQ((*servers)[1].spans, (std::vector<Span>{{4, 6}}));
}

TEST(TomlWalk, KeysBecomeTheDefinition) {
    struct Case {
        const char* toml;
        bool enabled;
        Pairs headers;
    };
    // The string 'false' switches a server off as the boolean does, but the number 0 does not.
    // Names of environment variables become ${...} references, so the definition carries the name
    // TOKEN and not its value.
    const Case cases[] = {
        {"[mcp_servers.a]\nenabled = false\n", false, {}},
        {"[mcp_servers.a]\nenabled = 'false'\n", false, {}},
        {"[mcp_servers.a]\nenabled = 0\n", true, {}},
        {"[mcp_servers.a]\nbearer_token_env_var = 'TOKEN'\n", true, {{"Authorization", "Bearer ${TOKEN}"}}},
        {"[mcp_servers.a]\nhttp_headers = { X = '1' }\nenv_http_headers = { Y = 'V' }\n", true,
         {{"X", "1"}, {"Y", "${V}"}}},
    };
    for (const Case& c : cases) {
        TomlEntry def = toml_definition(only(toml_servers(c.toml)));
        EXPECT_EQ(def.enabled, c.enabled) << c.toml;
        EXPECT_EQ(def.entry.headers, c.headers) << c.toml;
        // None of the cases has a command, and that alone makes them http, even where no url is
        // given.
        EXPECT_EQ(def.entry.transport, "http") << c.toml;
    }
}

TEST(TomlWriter, TablesReadBack) {
    Entry stdio{.transport = "stdio", .command = "npx", .args = {}, .url = {}, .env = {}, .headers = {}};
    // Letters, digits, - and _ need no quotes in a key. The args line is written even when empty,
    // while an empty env gets no line.
    EXPECT_EQ(toml_of("my-server_2", stdio), "[mcp_servers.my-server_2]\ncommand = \"npx\"\nargs = []\n");
    Entry full{.transport = "stdio",
               .command = "run \"it\"",
               .args = {"a\tb", "\b", "é"},
               .url = {},
               .env = {{"K", "v\\1"}, {"odd key", "x"}},
               .headers = {}};
    const std::string table = toml_of("has space", full);
    EXPECT_EQ(table,
              "[mcp_servers.\"has space\"]\ncommand = \"run \\\"it\\\"\"\nargs = [\"a\\tb\", \"\\u0008\", \"é\"]\n"
              "env = { K = \"v\\\\1\", \"odd key\" = \"x\" }\n");
    const TomlServer back = only(toml_servers(table));
    EXPECT_EQ(back.name, "has space");
    TomlEntry def = toml_definition(back);
    // Reading the written table back must give an equal Entry, which proves that the escapes
    // written are the ones the reader undoes.
    EXPECT_EQ(def.entry, full);
    EXPECT_TRUE(toml_strict_ok(table));
    Entry http{.transport = "http", .command = {}, .args = {}, .url = "https://x", .env = {}, .headers = {{"A", "b"}}};
    EXPECT_EQ(toml_of("h", http), "[mcp_servers.h]\nurl = \"https://x\"\nhttp_headers = { A = \"b\" }\n");
}

// The old text is handed over as an argument in these tests; the path shows up in the error
// messages.
const fs::path kCodex = "/nowhere/.codex/config.toml";

TEST(TomlEdits, InsertKeepsEveryOtherByte) {
    const std::string table = "[mcp_servers.n]\nurl = \"https://x\"\n";
    struct Case {
        std::optional<std::string> old;
        std::string out;
    };
    // The new table follows after exactly one blank line: a missing newline is added, and surplus
    // ones at the end shrink to one. Carriage returns in the old text stay, although the added
    // lines end in a plain newline. No file and an empty file give the same result.
    const Case cases[] = {
        {std::nullopt, table},
        {"", table},
        {"a = 1", "a = 1\n\n" + table},
        {"a = 1\n\n\n", "a = 1\n\n" + table},
        {"# c\r\na = 1\r\n", "# c\r\na = 1\r\n\n" + table},
    };
    for (const Case& c : cases) {
        auto out = insert_toml_text(kCodex, "n", table, c.old);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(*out, c.out);
    }
    // The existing server is a dotted key without a header, yet it still counts as a duplicate.
    auto dup = insert_toml_text(kCodex, "n", table, "mcp_servers.n.command = 'x'\n");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "/nowhere/.codex/config.toml already has a server named n.");
    EXPECT_EQ(insert_toml_text(kCodex, "n", table, "x = \n").error().message, std::string(kCodexUnreadable));
}

TEST(TomlEdits, AServerAfterAnInlineServerMapIsNotWritten) {
    // Codex could no longer read a file that defines mcp_servers inline and
    // then as a table.
    const std::string old = "mcp_servers = { a = { url = 'https://a' } }\n";
    // The old text is fine by itself and has no server b, so the refusal comes from judging the
    // combined result.
    auto out = insert_toml_text(kCodex, "b", "[mcp_servers.b]\nurl = \"https://b\"\n", old);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message.find("would not read as TOML"), std::string::npos);
}

TEST(TomlEdits, TakingOutCutsTheServersBlocksOnly) {
    const std::string old =
        "model = 'x'\r\n"
        "\n"
        "\n"
        "# about a\n"
        "[mcp_servers.a]\n"
        "command = 'x'\n"
        "\n"
        "[mcp_servers.a.env]\n"
        "K = 'v'\n"
        "\n"
        "# about b\n"
        "[mcp_servers.b]\n"
        "url = 'u' # keep\n";
    auto out = take_out_toml_text(kCodex, "a", old);
    ASSERT_TRUE(out) << out.error().message;
    // Both of a's blocks go, together with the comment above them and the blank lines that
    // followed each. Two of the four blank lines remain, and the carriage return on the first line
    // is untouched.
    EXPECT_EQ(*out, "model = 'x'\r\n\n\n# about b\n[mcp_servers.b]\nurl = 'u' # keep\n");
    EXPECT_TRUE(toml_strict_ok(*out));
    // Removing the only server leaves an empty text, which is a success and differs from having no
    // file at all.
    auto only_one = take_out_toml_text(kCodex, "a", std::string("[mcp_servers.a]\ncommand = 'x'\n"));
    ASSERT_TRUE(only_one);
    EXPECT_EQ(*only_one, "");
    EXPECT_EQ(take_out_toml_text(kCodex, "a", std::nullopt).error().message,
              "/nowhere/.codex/config.toml has no server named a any more.");
}

}  // namespace
}  // namespace corvex::plugins
