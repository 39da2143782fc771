// A message the page posted to the window's channel, as the window reads it:
// the JSON text the page wrote (as it posts every call), another value's JSON
// form, or, when the engine cannot write it as JSON (arguments
// nested past the engine's stack, or a value that holds itself), the answer
// that refuses the call, so that every call of the page is answered once.
// Header only: it needs the engine's library, which only the window and the
// bridge's tests link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <jsc/jsc.h>

#include "shell/bridge.hpp"

namespace corvex::shell {

struct Posted {
    std::string text;                      // the JSON form; empty when it could not be written
    bool unwritable = false;               // the engine could not write it
    std::string why;                       // then: the engine's words
    std::optional<std::string> refusal;    // then: the record to send (none without the key or an id)
};

namespace posted_detail {

// A member of the posted object that is a string, read straight from the value.
inline std::optional<std::string> text_member(JSCValue* value, const char* name) {
    if (!jsc_value_is_object(value)) return std::nullopt;
    JSCValue* member = jsc_value_object_get_property(value, name);
    std::optional<std::string> out;
    if (member && jsc_value_is_string(member)) {
        char* text = jsc_value_to_string(member);
        if (text) out = text;
        g_free(text);
    }
    if (member) g_object_unref(member);
    return out;
}

}  // namespace posted_detail

// `key`: this launch's bridge key, which the message must carry to be answered.
inline Posted read_posted(JSCValue* value, std::string_view key) {
    Posted posted;
    // The page posts its message as JSON text.
    if (jsc_value_is_string(value)) {
        if (char* text = jsc_value_to_string(value)) {
            posted.text = text;
            g_free(text);
        }
        return posted;
    }
    if (char* json = jsc_value_to_json(value, 0)) {
        posted.text = json;
        g_free(json);
        return posted;
    }
    posted.unwritable = true;
    JSCContext* context = jsc_value_get_context(value);
    if (JSCException* error = jsc_context_get_exception(context)) {
        if (const char* words = jsc_exception_get_message(error)) posted.why = words;
        jsc_context_clear_exception(context);
    }
    posted.refusal = bridge::unwritable_record(posted_detail::text_member(value, "key"),
                                               posted_detail::text_member(value, "id"), key, posted.why);
    return posted;
}

}  // namespace corvex::shell
