/*
 * Adds the launch's app key as a header when there is one, then forwards kind and body as given.
 */
#include "decisions/person_post.hpp"

#include "app_state/app_key.hpp"

namespace corvex::decisions {

instance::Posted person_post(std::string_view kind, const Json& body) {
    instance::Headers headers;
    if (auto header = app_key::header()) headers.emplace_back(header->first, header->second);
    return instance::post_with(kind, body, headers);
}

}  // namespace corvex::decisions
