// What a front-end command's function sees of its call: the payload, the
// application state and the host that carries events to the front end.
//
// Parameters are taken by key with `arg<T>` / `opt_arg<T>` (or all at once with
// the command's reader, command/args.hpp); a failure is the dispatcher's fixed
// rejection text naming the key and the command, so a command function just
// returns it. Each read must be the one the command's declaration lists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "command/declared.hpp"
#include "command/event.hpp"

// The application's state is made at the top (app/) and only carried here:
// the frame hands it to each command through `Call::state`.
namespace corvex::app {
struct AppState;
}  // namespace corvex::app

namespace corvex::command {

using app::AppState;

// The application as commands see it: carries events to the front end, ends
// the application, and knows its data folder. Implemented by the window shell,
// the developer tools and tests.
class Host {
public:
    Host();
    Host(const Host&);
    Host& operator=(const Host&) = default;
    virtual ~Host();
    // Emits `event` with `payload` to the front end. Callable from any thread.
    void emit(Event event, const Json& payload);
    // Emits `event` with a payload already written as JSON text, exactly the
    // text `dump` gives for the value (one line, well-formed).
    void emit_written(Event event, std::string text);
    // Emits terminal output: "pty-output" {"id", "data": `bytes` in standard
    // Base64}, in order with every other event. `receipt` (may be null) is
    // kept until the front end has handled the event, or can no longer, and
    // then dropped: that is how a terminal learns its output was shown. This
    // default emits through `emit` and drops the receipt on return.
    virtual void emit_output(const std::string& id, std::string_view bytes, std::shared_ptr<void> receipt);
    // The same for the first output after input to the terminal: a key's
    // echo, which a host that paces output sends on at once. This default
    // is `emit_output`.
    virtual void emit_echo(const std::string& id, std::string_view bytes, std::shared_ptr<void> receipt);
    // Asks the application to end with `code` after its orderly exit. A host
    // that has no application to end (tools, tests) only says so on stderr.
    virtual void request_exit(int code);
    // The application's data folder as the shell resolves it; none while it
    // is not known.
    virtual std::optional<std::filesystem::path> data_dir() const { return std::nullopt; }

protected:
    // How a host carries an event: `emit` hands each one here.
    virtual void deliver(Event event, const Json& payload) = 0;
    // The window hands the text on as it is; this default reads it back and
    // calls `deliver`.
    virtual void deliver_written(Event event, std::string text);
    // Called first by a host's destructor (the base calls it again): from
    // then on `with_live_host` skips it, and it waits for those in flight.
    void retire() noexcept;
};

namespace testing {
// Sees every event any host is handed, as the page would parse it, once the
// host has it. Test programs set it to hold each payload to its declared
// type; the app never does, so an emit costs it one load.
using EventObserver = void (*)(std::string_view event, const Json& payload);
void observe_events(EventObserver observer) noexcept;
}  // namespace testing

// Runs `fn` with `host` when it is alive and not retired; it cannot be
// destroyed while `fn` runs. For threads that hold a host they do not own
// and may outlive it. False when `fn` did not run.
bool with_live_host(Host* host, const std::function<void(Host&)>& fn);

// A call's payload: JSON (normally an object of arguments), the same with the
// text it was read from, or raw bytes.
struct RawBytes {
    std::string bytes;
};
struct JsonText {
    Json value;        // the arguments as parsed
    std::string text;  // the arguments as written, for readers that must see a key given twice
};
using Payload = std::variant<Json, RawBytes, JsonText>;

// The JSON value of a payload; nullptr for raw bytes.
const Json* payload_json(const Payload& payload);

// Reading a JSON value into a parameter type. The error is the reader's
// description of the mismatch (the "reason" of the rejection text).
template <class T, class = void>
struct JsonReader;

std::string describe_json_value(const Json& v);

template <class T>
struct JsonReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr std::string_view type_name() {
        if constexpr (std::is_signed_v<T>) {
            switch (sizeof(T)) { case 1: return "i8"; case 2: return "i16"; case 4: return "i32"; default: return "i64"; }
        } else {
            switch (sizeof(T)) { case 1: return "u8"; case 2: return "u16"; case 4: return "u32"; default: return "u64"; }
        }
    }
    static std::expected<T, std::string> read(const Json& v) {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, type_name()));
        }
        if (v.is_number_integer()) {
            auto i = v.get<std::int64_t>();
            if constexpr (std::is_signed_v<T>) {
                if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) return static_cast<T>(i);
            } else {
                if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) return static_cast<T>(i);
            }
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, type_name()));
        }
        return std::unexpected(fmt::format("invalid type: {}, expected {}", describe_json_value(v), type_name()));
    }
};

template <>
struct JsonReader<bool> {
    static std::expected<bool, std::string> read(const Json& v) {
        if (v.is_boolean()) return v.get<bool>();
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean", describe_json_value(v)));
    }
};

template <>
struct JsonReader<double> {
    static std::expected<double, std::string> read(const Json& v) {
        if (v.is_number()) return v.get<double>();
        return std::unexpected(fmt::format("invalid type: {}, expected f64", describe_json_value(v)));
    }
};

template <>
struct JsonReader<std::string> {
    static std::expected<std::string, std::string> read(const Json& v) {
        if (v.is_string()) return v.get<std::string>();
        return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_json_value(v)));
    }
};

// Free JSON: any value, null included.
template <>
struct JsonReader<Json> {
    static std::expected<Json, std::string> read(const Json& v) { return v; }
};

template <class T>
struct JsonReader<std::vector<T>> {
    static std::expected<std::vector<T>, std::string> read(const Json& v) {
        if (!v.is_array())
            return std::unexpected(fmt::format("invalid type: {}, expected a sequence", describe_json_value(v)));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            auto r = JsonReader<T>::read(item);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }
};

// A nested optional: null or absent gives none.
template <class T>
struct JsonReader<std::optional<T>> {
    static std::expected<std::optional<T>, std::string> read(const Json& v) {
        if (v.is_null()) return std::optional<T>{};
        auto r = JsonReader<T>::read(v);
        if (!r) return std::unexpected(r.error());
        return std::optional<T>(std::move(*r));
    }
};

// Records: a type with `static std::expected<T, std::string> from_json(const Json&)`.
template <class T>
struct JsonReader<T, std::void_t<decltype(T::from_json(std::declval<const Json&>()))>> {
    static std::expected<T, std::string> read(const Json& v) { return T::from_json(v); }
};

// How a parameter type is spelled in the declarations (command/commands.decl);
// empty for a record, whose reader is its module's own.
template <class T>
struct DeclaredType {
    static std::string name() {
        if constexpr (std::is_same_v<T, std::string>) return "string";
        else if constexpr (std::is_same_v<T, bool>) return "bool";
        else if constexpr (std::is_same_v<T, double>) return "f64";
        else if constexpr (std::is_same_v<T, Json>) return "json";
        else if constexpr (std::is_integral_v<T>) return std::string(JsonReader<T>::type_name());
        else return "";
    }
};

template <class T>
struct DeclaredType<std::vector<T>> {
    static std::string name() {
        std::string item = DeclaredType<T>::name();
        return item.empty() ? item : "list<" + item + ">";
    }
};

class Call {
public:
    Call(std::string name, Payload payload, std::shared_ptr<AppState> state, Host* host)
        : m_name(std::move(name)), m_payload(std::move(payload)), m_state(std::move(state)), m_host(host) {}

    const std::string& name() const { return m_name; }
    const Payload& payload() const { return m_payload; }
    Host* host() const { return m_host; }

    // The application state, or the shell's "state not managed" text.
    [[nodiscard]] Result<std::shared_ptr<AppState>> state() const;

    // A required payload argument.
    template <class T>
    [[nodiscard]] Result<T> arg(std::string_view key) const {
        TRY_VOID(as_declared(key, DeclaredType<T>::name(), ArgRead::Arg));
        TRY(const Json* member, find(key, /*required=*/true));
        auto r = JsonReader<T>::read(member ? *member : Json());
        if (!r) return invalid(key, r.error());
        return std::move(*r);
    }

    // A required argument read from the call's text as written with the
    // strict reader, so that an object in it giving a key twice is refused
    // ("duplicate field `key`"). A payload made as a JSON value has no text
    // and cannot hold a key twice; its value is read as `arg` does.
    template <class T>
    [[nodiscard]] Result<T> arg_as_written(std::string_view key) const {
        TRY_VOID(as_declared(key, DeclaredType<T>::name(), ArgRead::ArgAsWritten));
        TRY(Json member, member_as_written(key));
        auto r = JsonReader<T>::read(member);
        if (!r) return invalid(key, r.error());
        return std::move(*r);
    }

    // An optional payload argument: absent or null gives none.
    template <class T>
    [[nodiscard]] Result<std::optional<T>> opt_arg(std::string_view key) const {
        TRY_VOID(as_declared(key, DeclaredType<T>::name(), ArgRead::OptArg));
        TRY(const Json* member, find(key, /*required=*/false));
        if (!member || member->is_null()) return std::optional<T>{};
        auto r = JsonReader<T>::read(*member);
        if (!r) return invalid(key, r.error());
        return std::optional<T>(std::move(*r));
    }

private:
    // Refuses a read that its command's declaration does not list: a fault of
    // the handler, found by any test that runs it.
    [[nodiscard]] Result<void> as_declared(std::string_view key, const std::string& type, ArgRead read) const;
    // The member under `key`; nullptr when absent (an error when required).
    [[nodiscard]] Result<const Json*> find(std::string_view key, bool required) const;
    [[nodiscard]] Result<Json> member_as_written(std::string_view key) const;
    std::unexpected<Error> invalid(std::string_view key, const std::string& reason) const;

    std::string m_name;
    Payload m_payload;
    std::shared_ptr<AppState> m_state;
    Host* m_host;
};

// A command function: its JSON answer (null when success carries no value) or
// an error whose message goes to the front end word for word.
using Handler = std::function<Result<Json>(Call&)>;

}  // namespace corvex::command
