/*
 * Lets the overlap guard work on a request the receiver has already read, and hands the receiver
 * three callbacks: a test and a recorder for shell tool events, and an answerer for overlap
 * requests. The last wraps each request and gives it up to the guard, which reads the session and
 * body and answers through the wrapper.
 */
#include "hooks/review_links.hpp"

#include <utility>

#include "hooks/receiver.hpp"
#include "review/shell_hook.hpp"

namespace corvex::hooks {
namespace {

class ReceivedOverlapRequest final : public overlap::Request {
public:
    explicit ReceivedOverlapRequest(http::RequestPtr request) : m_request(std::move(request)) {}

    std::optional<std::string> ws_session() const override { return m_request->header("X-WS-Session"); }

    Result<std::string> body(std::size_t limit) override {
        // Both tests are needed: a body cut at the receiver's limit may be shorter than `limit`
        // and still incomplete. Exactly `limit` bytes pass.
        if (m_request->body_cut() || m_request->body().size() > limit)
            return fail("The request body is larger than the overlap check reads.");
        return m_request->body();
    }

    void respond(const overlap::Answer& answer) override {
        m_request->answer(answer.status, answer.body, answer.status == 200 ? "application/json" : "");
    }

private:
    http::RequestPtr m_request;
};

}  // namespace

std::unique_ptr<overlap::Request> overlap_request(http::RequestPtr request) {
    return std::make_unique<ReceivedOverlapRequest>(std::move(request));
}

void install_review_links() {
    Links l;
    l.shell_hook_wanted = [](const Json& event) { return review::shell_hook_wanted(event); };
    l.shell_hook = [](app::Host* host, const Json& event, bool from_host) {
        // Without a window there is no turn to record into.
        if (host) review::shell_hook(*host, event, from_host);
    };
    l.overlap = [](app::Host* host, http::RequestPtr request, bool from_host) {
        overlap::handle(host, overlap_request(std::move(request)), from_host);
    };
    set_links(std::move(l));
}

}  // namespace corvex::hooks
