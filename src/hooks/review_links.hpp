// Joins the hook receiver to the turn review: shell tool events are recorded
// by `review::shell_hook`, "/overlap/" requests answered by `overlap::handle`.
#pragma once

#include <memory>

#include "hooks/http.hpp"
#include "overlap/overlap.hpp"

namespace corvex::hooks {

// A receiver request seen as the overlap guard's request. The body was read
// (and cut at the receiver's limit) before it arrived; a cut body, or one
// longer than the guard's limit, is an error.
std::unique_ptr<overlap::Request> overlap_request(http::RequestPtr request);

// Installs the turn review's shell hook and overlap guard as the receiver's
// links; the other links keep what they were.
void install_review_links();

}  // namespace corvex::hooks
