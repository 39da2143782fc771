/*
 * Binds command names to handlers that read the call's arguments, pass them to the computers or
 * instance functions and return the result as JSON. The two computer commands turn an exception
 * into an ordinary answer with `ok` false, so the asker still gets an object with a code and an
 * error text. The handlers capture nothing and so depend on nothing local to the registration.
 */
#include "companion/commands.hpp"

#include <cstdio>
#include <exception>

#include "command/args.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/computers.hpp"
#include "companion/events.hpp"
#include "companion/instance_stats.hpp"

namespace corvex::companion {

namespace {

// A write whose task failed may have reached the companion.
Json write_failed(const char* why) {
    Json a = Json::object();
    a["ok"] = false;
    a["code"] = "internal";
    a["error"] = why;
    a["sent"] = true;
    return a;
}

// A list whose task failed.
Json list_failed(const char* why) {
    Json a = Json::object();
    a["ok"] = false;
    a["offered"] = true;
    a["code"] = "internal";
    a["error"] = why;
    // Keeps `computers` a list even in a failure, so a reader can go through it without a special
    // case.
    a["computers"] = Json::array();
    return a;
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("cloud_computers", [](command::Call&) -> Result<Json> {
        try {
            return computers::list();
        } catch (const std::exception& e) {
            return list_failed(e.what());
        } catch (...) {
            return list_failed("the task failed");
        }
    });

    registry.add("cloud_computer_write", [](command::Call& call) -> Result<Json> {
        // Read outside the `try`: arguments that cannot be read leave as the command's own error,
        // not as a write that may have been sent.
        TRY(auto a, command::args::CloudComputerWrite::read(call));
        computers::WriteFields fields{.action = std::move(a.action),
                                      .id = std::move(a.id),
                                      .name = std::move(a.name),
                                      .role = std::move(a.role),
                                      .request_id = std::move(a.request_id),
                                      .yes = a.yes};
        try {
            return computers::write(fields);
        } catch (const std::exception& e) {
            return write_failed(e.what());
        } catch (...) {
            return write_failed("the task failed");
        }
    });

    // On the frame's blocking pool; a work that fails answers null.
    registry.add("corvex_channel", [](command::Call&) -> Result<Json> {
        return command::frame::fallback_value(
            [] {
                Json out = Json::object();
                auto live = instance::live();
                // Without a live value the member is still present, as null, and the call figures
                // are reported all the same.
                out["live"] = live ? *live : Json(nullptr);
                out["calls"] = instance::stats();
                return out;
            },
            Json(nullptr));
    });

    registry.add("corvex_watch", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CorvexWatch::read(call));
        instance::watch(a.roots);
        // Null is the normal answer here, unlike in `corvex_channel`, where it stands for a
        // failure.
        return Json(nullptr);
    });
}

}  // namespace corvex::companion
