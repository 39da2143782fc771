// The record readers over a parsed document, for the catalogue reader that
// reads roles inside its own document. See json_reader.hpp.
#pragma once

#include "roles/json_reader.hpp"
#include "roles/records.hpp"

namespace corvex::roles::detail {

Read<Role> read_role(const Json& v, const Reader& reader, const Path& path);
Read<Profile> read_profile(const Json& v, const Reader& reader, const Path& path);
Read<ModelSource> read_source(const Json& v, const Reader& reader, const Path& path);

}  // namespace corvex::roles::detail
