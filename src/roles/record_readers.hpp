// The record readers over a parsed document, for the catalogue reader that
// reads roles inside its own document. See json_reader.hpp.
#pragma once

#include "roles/json_reader.hpp"

namespace corvex::roles {
// Defined in roles/records.hpp, whose readers these are; that module
// includes this header to define them.
struct Role;
struct Profile;
enum class ModelSource;
}  // namespace corvex::roles

namespace corvex::roles::detail {

Read<Role> read_role(const Json& v, const Reader& reader, const Path& path);
Read<Profile> read_profile(const Json& v, const Reader& reader, const Path& path);
Read<ModelSource> read_source(const Json& v, const Reader& reader, const Path& path);

}  // namespace corvex::roles::detail
