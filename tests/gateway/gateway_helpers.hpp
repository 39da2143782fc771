// Small helpers shared by the tests of the companion's context and intel.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::test {

// JSON from a literal.
inline Json J(const char* text) { return Json::parse(text); }

// A failed Result's sentence, or "" when it succeeded.
template <class T>
std::string sentence(const Result<T>& r) {
    return r ? std::string() : r.error().message;
}

// A document of the service's local-read contract.
inline Json local(Json doc) {
    doc["contract"] = "local-read/1";
    return doc;
}

// A tool answer of the service whose result holds one text.
inline Json text_result(const std::string& text, bool is_error = false) {
    Json result = {{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
    if (is_error) result["isError"] = true;
    return {{"json", {{"result", result}}}};
}

}  // namespace corvex::test
