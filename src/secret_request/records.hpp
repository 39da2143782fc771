// The records that cross the front end: the person's answer on a card and
// the front end's facts about the asking session.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "secret_request/values.hpp"

namespace corvex::secret_request {

struct Answer {
    std::string scope;
    std::string source;
    std::string reference;
    Secret value;
    bool allow = false;
    bool replace = false;

    // Keys given twice or values of the wrong type refuse the whole answer;
    // unknown keys are skipped. `text` is the object as written, when known.
    static Result<Answer> read(const Json& object, const std::string& text = {});
    // "Answer { allow: .., scope: .., source: .., value: "redacted", replace: .., .. }"
    std::string debug() const;
};

struct Facts {
    std::string label;
    std::string project;
    std::string host;
    bool trusted = false;
    std::vector<std::string> gone;

    static Result<Facts> read(const Json& object, const std::string& text = {});
};

}  // namespace corvex::secret_request
