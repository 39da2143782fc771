/*
 * Answers every request with one fixed plain-text 404, whatever its method, URI or body; the
 * headers forbid scripts, type sniffing and storing, so no cache keeps the refusal.
 */
#include "shell/cloudmedia.hpp"

namespace corvex::media {

Response serve(const Request& request) {
    (void)request;
    Response response;
    response.status = 404;
    response.reason = "Not Found";
    response.content_type = "text/plain; charset=utf-8";
    response.headers = {{"Content-Security-Policy", CONTENT_SECURITY_POLICY},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Cache-Control", "no-store"}};
    response.body = "Media previews are not available in this build.";
    return response;
}

}  // namespace corvex::media
