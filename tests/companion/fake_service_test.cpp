// The shared fake companion's service, checked once with a client that is
// not ours (curl), so that the fake cannot merely agree with our own reader.
#include <gtest/gtest.h>

#include "companion_fixture.hpp"
#include "platform/off_main.hpp"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

class FakeService : public CompanionTest {
protected:
    std::string curl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--silent", "--show-error", "--max-time", "10", "--unix-socket", fake->socket().string()});
        auto r = off_main::output_within(process::Command("curl", args), 20s);
        EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message);
        return r ? r->out : std::string();
    }
};

TEST_F(FakeService, AnswersCurlWithEachFramingAndEventStream) {
    fake->scenario({{"service",
                     {{"routes", Json::array({{{"kind", "x.list"}, {"method", "GET"}, {"path", "/v1/local/x/{id}"},
                                               {"framing", "chunked"}, {"chunk", 4}, {"chunk_ext", ";n=v"},
                                               {"json", {{"contract", "local-read/1"}}}},
                                              {{"method", "GET"}, {"path", "/v1/local/closing"}, {"framing", "close"},
                                               {"body", "until close"}}})},
                      {"events", {{"types", {"hello", "tool_call"}},
                                  {"chunked", true},
                                  {"blocks", Json::array({{{"event", "hello"}, {"data", {{"all", true}}}},
                                                          {{"event", "tool_call"}, {"data", {{"n", 1}}}, {"burst", 2}}})}}}}}});
    fake->start_service();

    EXPECT_EQ(curl({"http://localhost/health"}), R"({"ok": true})");
    auto caps = Json::parse(curl({"http://localhost/v1/local/capabilities"}));
    EXPECT_EQ(caps["routes"][0]["path"], "/v1/local/x/{id}");
    EXPECT_EQ(caps["events"]["types"], Json({"hello", "tool_call"}));

    auto raw = curl({"--raw", "http://localhost/v1/local/x/abc"});
    EXPECT_NE(raw.find("4;n=v\r\n{\"co\r\n"), std::string::npos) << raw;
    EXPECT_EQ(curl({"http://localhost/v1/local/x/abc"}), R"({"contract": "local-read/1"})");
    EXPECT_EQ(curl({"http://localhost/v1/local/closing"}), "until close");
    EXPECT_EQ(curl({"-X", "POST", "-d", R"({"name":"t","arguments":[1]})", "http://localhost/v1/tools/call"}),
              R"({"result": {"isError": false, "content": [{"type": "text", "text": "[1]"}]}})");
    EXPECT_EQ(curl({"http://localhost/v1/local/events?types=hello"}),
              "event: hello\ndata: {\"all\": true}\n\n"
              "event: tool_call\ndata: {\"n\": 1}\n\nevent: tool_call\ndata: {\"n\": 1}\n\n");

    auto logged = fake->requests_to("/v1/tools/call").at(0);
    EXPECT_EQ(logged["method"], "POST");
    EXPECT_EQ(logged["body"], R"({"name":"t","arguments":[1]})");
    EXPECT_EQ(curl({"-X", "POST", "http://localhost/v1/shutdown"}), R"({"ok": true})");
}

}  // namespace
}  // namespace corvex::test
