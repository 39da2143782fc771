// The command lines of the pull-request review: reading one request, its
// diff and notes, posting the verdict, the default branch, the signed-in
// user and a GitLab upload. The host file service runs only these shapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "forges/pipelines.hpp"

namespace corvex::pr_review {

// URL query encoding: ASCII letters, digits and "-._~" stay, every other
// byte is "%" and two upper-case hexadecimal digits.
std::string query_enc(std::string_view text);

namespace argv {
using pipelines::Words;
Words gh_view(std::string_view path, std::uint64_t number);
Words gh_diff(std::string_view path, std::uint64_t number);
Words gh_comment(std::string_view path, std::uint64_t number, std::string_view body);
Words gh_from(std::string_view path, std::string_view branch);
Words gh_repo(std::string_view path);
Words gh_user();
Words gl_note(std::string_view path, std::uint64_t number, std::string_view body);
Words gl_notes(std::string_view host, std::string_view path, std::uint64_t number);
Words gl_project(std::string_view host, std::string_view path);
Words gl_from(std::string_view host, std::string_view path, std::string_view branch);
Words gl_user(std::string_view host);
Words gl_upload(std::string_view host, std::string_view path, std::string_view secret, std::string_view file);
}  // namespace argv

}  // namespace corvex::pr_review
