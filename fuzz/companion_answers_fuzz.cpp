// Fuzz target: the readers of the companion's text answers (command-line
// output, print-socket lines, service documents, tool answers, the daemon
// record, pid files and announcements).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_parse.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/computers.hpp"
#include "companion/instance.hpp"
#include "companion/instance_find.hpp"
#include "companion/instance_routes.hpp"
#include "companion/instance_writes.hpp"
#include "companion/own_daemon.hpp"

// Feeds one input to the text readers in turn, then, if it parses, to the readers that take a
// document. Results are thrown away, so only a crash or an escaping exception fails the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    // Borrows the driver's buffer, which has no closing null, so the size must go with it.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)instance::pick_json(text);
    (void)instance::parse_print_socket(text);
    (void)instance::answer(200, text);
    (void)instance::short_text(text);
    (void)instance::tool_answer(200, text);
    (void)instance::tool_answer(500, text);
    (void)instance::cli_label(text);
    (void)own_daemon::announced_pid(text);
    (void)own_daemon::is_daemon_command(text);
    (void)computers::parse_ack(text);
    // Here substr(0, 8) takes what there is: a two-byte text gives a two-byte string, without
    // throwing.
    if (auto doc = cloud::json_doc(text)) {
        (void)cloud::local_error(*doc);
        (void)own_daemon::Record::from_json(*doc);
        (void)computers::terms(&*doc);
        (void)instance::tool_text(*doc);
        (void)instance::target(*doc, std::string(text.substr(0, 8)), {{"project_root", "r"}, {"all", "true"}});
    }
    // Zero lets the driver keep even unparsed input in its corpus.
    return 0;
}
