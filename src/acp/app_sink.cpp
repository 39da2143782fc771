#include "acp/app_sink.hpp"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/events.hpp"
#include "base/json_raw.hpp"
#include "command/call.hpp"

namespace corvex::acp {
namespace {

// The envelope of an "agent-event": an object, or an array of its six
// values in their order.
std::expected<agents::AgentEnvelope, std::string> read_envelope(const Json& payload) {
    if (!payload.is_array()) return agents::AgentEnvelope::from_json(payload);
    static constexpr const char* kKeys[] = {"ws_session", "agent_session_id", "agent", "driver", "event", "raw"};
    if (payload.size() != std::size(kKeys)) {
        return std::unexpected("invalid length " + std::to_string(payload.size()) +
                               ", expected struct AgentEnvelope with 6 elements");
    }
    Json object = Json::object();
    for (std::size_t i = 0; i < std::size(kKeys); ++i) object[kKeys[i]] = payload[i];
    return agents::AgentEnvelope::from_json(object);
}

struct AppSink {
    command::Host* host;
    void operator()(command::Event name, Json payload) const;
};

void AppSink::operator()(command::Event name, Json payload) const {
    if (!host) return;
    // An envelope a connection wrote as text (`json_raw::written`, for a
    // plain text chunk) holds exactly the value the check lets through; it
    // goes on as text, which hosts that do not splice text read back.
    if (auto text = json_raw::written_text(payload); text && name == "agent-event") {
        command::with_live_host(host, [&](command::Host& h) {
            try {
                h.emit_written(name, std::string(*text));
            } catch (...) {
                // The front end is gone or cannot take it: the event is lost.
            }
        });
        return;
    }
    if (name != "agent-event") {
        command::with_live_host(host, [&](command::Host& h) {
            try {
                h.emit(name, payload);
            } catch (...) {
                // The front end is gone or cannot take it: the event is lost.
            }
        });
        return;
    }
    // An envelope already in its written form (what a connection builds
    // for its updates) goes on as it is: the check and the rebuild would
    // give back the same value.
    if (agents::in_written_form(payload)) {
        command::with_live_host(host, [&](command::Host& h) {
            try {
                h.emit("agent-event", payload);
            } catch (...) {
                // The front end is gone or cannot take it: the event is lost.
            }
        });
        return;
    }
    // The agent's own document (as large as a whole tool result) is any
    // JSON to the check: it is set aside rather than copied through the
    // envelope and back.
    Json raw(nullptr);
    if (payload.is_object()) {
        if (auto it = payload.find("raw"); it != payload.end()) std::swap(raw, *it);
    }
    auto envelope = read_envelope(payload);
    if (!envelope) {
        std::fprintf(stderr, "acp: event does not fit the adapter contract: %s\n", envelope.error().c_str());
        return;
    }
    command::with_live_host(host, [&](command::Host& h) {
        try {
            Json out = envelope->to_json();
            out["raw"] = std::move(raw);
            h.emit("agent-event", out);
        } catch (...) {
            // The front end is gone or cannot take it: the event is lost.
        }
    });
}

}  // namespace

Sink app_sink(command::Host* host) { return AppSink{host}; }

bool takes_written(const Sink& sink) { return sink.target<AppSink>() != nullptr; }

void pass_written(const Sink& sink, std::string text) {
    const auto* app = sink.target<AppSink>();
    if (!app || !app->host) return;
    command::with_live_host(app->host, [&](command::Host& h) {
        try {
            h.emit_written("agent-event", std::move(text));
        } catch (...) {
            // The front end is gone or cannot take it: the event is lost.
        }
    });
}

}  // namespace corvex::acp
