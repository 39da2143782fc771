// The "cloudmedia" scheme's answers. Media from session transcripts belong to
// the media module; until it is built every request gets the same refusal,
// under the strict content security policy every media answer carries.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace corvex::media {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string uri;
    Headers headers;
    std::string body;
};

struct Response {
    int status = 200;
    std::string reason;
    std::string content_type;
    Headers headers;
    std::string body;
};

// The policy of every media answer: nothing runs, nothing loads from elsewhere.
inline constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'; sandbox";

// One request's complete answer; every refusal is an answer too, never an
// error. May block (it runs on a thread of its own per request).
Response serve(const Request& request);

}  // namespace corvex::media
