/*
 * Reads roles, profiles and model sources from JSON and writes them back. The public readers hand
 * a callback to read_text or read_value, and both ways end in the same read_role, read_profile and
 * read_source, which get a Reader and the path of the value at hand so that a fault can name its
 * place. Roles and profiles share read_record, which finds each field's index in a key table and
 * passes it to a setter that switches on that index. The first fault ends the reading and the
 * record built so far is dropped.
 */
#include "roles/records.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "roles/record_readers.hpp"

namespace corvex::roles {

namespace detail {

namespace {

// The position of a key is its field's number in set_role_field and its place in the array form.
// Moving or inserting a key therefore shifts the meaning of the switch cases and of arrays already
// written by others; a new key belongs at the end, with a case of its own.
constexpr std::array<std::string_view, 15> kRoleKeys = {
    "id",    "name",  "skill", "model", "effort",  "permission", "allow",      "deny",
    "skills", "rules", "cloud", "profile", "agent", "source",     "needs_shell"};
// The same contract holds between this table and set_profile_field.
constexpr std::array<std::string_view, 11> kProfileKeys = {
    "stages",   "delivers",            "read",
    "write",    "deny_write",          "may_stop",
    "outside_development", "needs_person_to_publish", "deletes_by_rule_only",
    "write_until", "availability"};

// Gives nothing for an unknown key, which read_record takes as a key to skip.
std::optional<std::size_t> index_of(std::span<const std::string_view> keys, std::string_view key) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return i;
    }
    return std::nullopt;
}

template <class T>
Read<void> assign(Read<T> r, T& into) {
    // On a fault the target keeps its earlier value.
    if (!r) return std::unexpected(r.error());
    into = std::move(*r);
    return {};
}

// A field that null leaves absent.
template <class T, class F>
Read<void> assign_optional(const Json& v, std::optional<T>& into, F read) {
    // Null is handled before `read` runs, so the field's reader sees only values that are present.
    // `read` is a callable for this reason: an already computed result would carry a type fault
    // for null.
    if (v.is_null()) {
        into.reset();
        return {};
    }
    auto r = read();
    if (!r) return std::unexpected(r.error());
    into = std::move(*r);
    return {};
}

Read<void> set_role_field(Role& role, std::size_t i, const Json& v, const Reader& r, const Path& p) {
    // `i` comes from index_of or from a loop bounded by the table's size, so it is at most 14 and
    // the default case stands for the last key, "needs_shell".
    switch (i) {
    case 0: return assign(r.text(v, p), role.id);
    case 1: return assign(r.text(v, p), role.name);
    case 2: return assign(r.text(v, p), role.skill);
    case 3: return assign(r.text(v, p), role.model);
    case 4: return assign(r.text(v, p), role.effort);
    case 5: return assign(r.text(v, p), role.permission);
    case 6: return assign(r.texts(v, p), role.allow);
    case 7: return assign(r.texts(v, p), role.deny);
    case 8: return assign(r.texts(v, p), role.skills);
    case 9: return assign(r.texts(v, p), role.rules);
    case 10: return assign(r.flag(v, p), role.cloud);
    case 11: return assign_optional(v, role.profile, [&] { return read_profile(v, r, p); });
    case 12: return assign_optional(v, role.agent, [&] { return r.text(v, p); });
    case 13: return assign_optional(v, role.source, [&] { return read_source(v, r, p); });
    default: return assign(r.flag(v, p), role.needs_shell);
    }
}

Read<void> set_profile_field(Profile& profile, std::size_t i, const Json& v, const Reader& r, const Path& p) {
    // Here the last index is 10, and the default case reads "availability".
    switch (i) {
    case 0: return assign(r.texts(v, p), profile.stages);
    case 1: return assign(r.text(v, p), profile.delivers);
    case 2: return assign(r.texts(v, p), profile.read);
    case 3: return assign(r.texts(v, p), profile.write);
    case 4: return assign(r.texts(v, p), profile.deny_write);
    case 5: return assign(r.flag(v, p), profile.may_stop);
    case 6: return assign(r.flag(v, p), profile.outside_development);
    case 7: return assign(r.flag(v, p), profile.needs_person_to_publish);
    case 8: return assign(r.flag(v, p), profile.deletes_by_rule_only);
    case 9: return assign_optional(v, profile.write_until, [&] { return r.text(v, p); });
    default: return assign(r.text(v, p), profile.availability);
    }
}

// Reads a record of `keys` from its object or array form. `min` is the
// number of leading fields an array must give; `required` the fields an
// object must give, in the order they are asked for.
template <class T, class Set>
Read<T> read_record(const Json& v, const Reader& r, const Path& path, std::span<const std::string_view> keys,
                    std::string_view name, std::size_t min, std::span<const std::size_t> required, Set set) {
    // Starts with the defaults of the type, which is what a field that is not given keeps: a role
    // without "permission" has "default".
    T record;
    if (v.is_object()) {
        // One mark per known key, set when its value was read. A null optional field counts as
        // given too.
        std::vector<bool> seen(keys.size(), false);
        for (const auto& [key, value] : v.items()) {
            auto i = index_of(keys, key);
            if (!i) continue;  // unknown keys are skipped with their values
            // Asked of the reader because the parsed object holds one value per key and no longer
            // shows a repetition. Since unknown keys are skipped first, repeating one of those is
            // no fault.
            if (r.repeated(path, key)) return fault(fmt::format("duplicate field `{}`", key), path, At::RepeatedKey, key);
            if (auto done = set(record, *i, value, r, child(path, key)); !done) return std::unexpected(done.error());
            seen[*i] = true;
        }
        // Runs after the fields were read, so a fault in a given field is reported ahead of a
        // missing one. For a role, {} reports `id`, the first in `required`.
        for (std::size_t i : required) {
            if (!seen[i]) return fault(fmt::format("missing field `{}`", keys[i]), path);
        }
        return record;
    }
    if (v.is_array()) {
        // Elements are read before the length is judged, so a bad element wins over a wrong count.
        // With 15 keys, an array of 16 has its first 15 read and is then refused as too long,
        // while ["a"] for a role is read and refused with length 1.
        const std::size_t n = std::min(v.size(), keys.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (auto done = set(record, i, v[i], r, child(path, i)); !done) return std::unexpected(done.error());
        }
        if (v.size() < min)
            return fault(fmt::format("invalid length {}, expected {} with {} elements", v.size(), name, keys.size()), path);
        if (v.size() > keys.size()) return too_long(r, v, path, keys.size());
        return record;
    }
    return fault(fmt::format("invalid type: {}, expected {}", describe(v), name), path);
}

std::unexpected<Fault> unknown_variant(std::string_view given, const Path& path, At at = At::End) {
    return fault(fmt::format("unknown variant `{}`, expected `own` or `corvex`", given), path, at);
}

Read<ModelSource> variant(std::string_view given, const Path& path) {
    // The match is exact: "Own" is an unknown variant.
    if (given == "own") return ModelSource::Own;
    if (given == "corvex") return ModelSource::Corvex;
    return unknown_variant(given, path);
}

}  // namespace

Read<Role> read_role(const Json& v, const Reader& reader, const Path& path) {
    // Indices of "id" and "name", which are also the two leading fields an array must give. {"id":
    // "a", "name": "b"} and ["a", "b"] read as equal roles.
    static constexpr std::array<std::size_t, 2> kRequired = {0, 1};
    return read_record<Role>(v, reader, path, kRoleKeys, "struct Role", 2, kRequired, set_role_field);
}

Read<Profile> read_profile(const Json& v, const Reader& reader, const Path& path) {
    // Nothing is required, so {} and [] both read as a profile of defaults, with availability
    // "now".
    return read_record<Profile>(v, reader, path, kProfileKeys, "struct Profile", 0, std::span<const std::size_t>(),
                                set_profile_field);
}

Read<ModelSource> read_source(const Json& v, const Reader& reader, const Path& path) {
    if (v.is_string()) return variant(v.get_ref<const std::string&>(), path);
    // The object form has the variant as its single key and null as its value: {"own": null} reads
    // as Own, the same as "own". The key is judged before the value, so {"x": 1} is an unknown
    // variant and {"own": 1} an invalid type.
    if (v.is_object()) {
        // From text the object must close right after its one value.
        if (reader.from_text() && (v.size() != 1 || reader.any_repeated(path))) return fault("expected value", path);
        // From text the check above has already refused any other size, so this message belongs to
        // parsed values.
        if (v.size() != 1) return fault("invalid value: map, expected map with a single key", path);
        const std::string& key = v.begin().key();
        const Json& value = v.begin().value();
        if (key != "own" && key != "corvex") return unknown_variant(key, child(path, key), At::Start);
        if (!value.is_null()) return fault(fmt::format("invalid type: {}, expected unit", describe(value)), child(path, key));
        return variant(key, path);
    }
    if (reader.from_text()) return fault("expected value", path, At::Start);
    return fault(fmt::format("invalid type: {}, expected string or map", describe(v)), path);
}

}  // namespace detail

std::string_view source_text(ModelSource source) { return source == ModelSource::Own ? "own" : "corvex"; }

namespace {

template <class T>
using ReadFn = std::function<detail::Read<T>(const Json&, const detail::Reader&)>;

}  // namespace

Result<Role> role_from_text(std::string_view text) {
    // The empty path marks the root of the document; read_record extends it by a key or an index
    // on the way down.
    return detail::read_text<Role>(text, ReadFn<Role>([](const Json& v, const detail::Reader& r) {
                                       return detail::read_role(v, r, {});
                                   }));
}

Result<Profile> profile_from_text(std::string_view text) {
    return detail::read_text<Profile>(text, ReadFn<Profile>([](const Json& v, const detail::Reader& r) {
                                          return detail::read_profile(v, r, {});
                                      }));
}

Result<ModelSource> source_from_text(std::string_view text) {
    return detail::read_text<ModelSource>(text, ReadFn<ModelSource>([](const Json& v, const detail::Reader& r) {
                                              return detail::read_source(v, r, {});
                                          }));
}

Result<Role> role_from_value(const Json& v) {
    return detail::read_value<Role>(v, ReadFn<Role>([](const Json& j, const detail::Reader& r) {
                                        return detail::read_role(j, r, {});
                                    }));
}

Result<Profile> profile_from_value(const Json& v) {
    return detail::read_value<Profile>(v, ReadFn<Profile>([](const Json& j, const detail::Reader& r) {
                                           return detail::read_profile(j, r, {});
                                       }));
}

Result<ModelSource> source_from_value(const Json& v) {
    return detail::read_value<ModelSource>(v, ReadFn<ModelSource>([](const Json& j, const detail::Reader& r) {
                                               return detail::read_source(j, r, {});
                                           }));
}

std::expected<Profile, std::string> Profile::from_json(const Json& v) {
    auto r = profile_from_value(v);
    // Callers of from_json get the message alone; the rest of the error is dropped.
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
}

std::expected<Role, std::string> Role::from_json(const Json& v) {
    auto r = role_from_value(v);
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
}

Json to_json(const Profile& p) {
    Json out = Json::object();
    out["stages"] = p.stages;
    out["delivers"] = p.delivers;
    out["read"] = p.read;
    out["write"] = p.write;
    out["deny_write"] = p.deny_write;
    out["may_stop"] = p.may_stop;
    // These three flags are written only when true, since a missing key reads back as false.
    // `may_stop` is written either way.
    if (p.outside_development) out["outside_development"] = true;
    if (p.needs_person_to_publish) out["needs_person_to_publish"] = true;
    if (p.deletes_by_rule_only) out["deletes_by_rule_only"] = true;
    if (p.write_until) out["write_until"] = *p.write_until;
    out["availability"] = p.availability;
    return out;
}

Json to_json(const Role& r) {
    Json out = Json::object();
    out["id"] = r.id;
    out["name"] = r.name;
    out["skill"] = r.skill;
    out["model"] = r.model;
    out["effort"] = r.effort;
    out["permission"] = r.permission;
    out["allow"] = r.allow;
    out["deny"] = r.deny;
    out["skills"] = r.skills;
    out["rules"] = r.rules;
    out["cloud"] = r.cloud;
    // An absent optional is left out instead of being written as null; both would read back as
    // absent.
    if (r.profile) out["profile"] = to_json(*r.profile);
    if (r.agent) out["agent"] = *r.agent;
    if (r.source) out["source"] = source_text(*r.source);
    if (r.needs_shell) out["needs_shell"] = true;
    return out;
}

// The `replace` handler puts U+FFFD in place of invalid UTF-8. With the library's default handler
// such a text would make dump throw.
std::string compact(const Role& role) { return to_json(role).dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string pretty(const Role& role) { return to_json(role).dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace corvex::roles
