// The "cloudmedia" scheme's requests and answers. A request names a token
// the media commands issued, never a path; `serve` (src/media/serve.cpp)
// answers it under a policy that lets nothing in the answer run. The shell's
// web view hands each request of the scheme here.
#pragma once

#include <string>
#include <string_view>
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
inline constexpr const char* CONTENT_SECURITY_POLICY = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// One request's complete answer; every refusal is an answer too, never an
// error. Of the request only the URI's path (the token) and query are read.
// May block (it runs on a thread of its own per request).
Response serve(const Request& request);

// The answer of `status` with the four headers every media answer carries:
// Content-Type, X-Content-Type-Options, Content-Security-Policy and
// Cache-Control (immutable for 200 only).
Response reply(int status, std::string_view type, std::string body);

}  // namespace corvex::media
