/*
 * Walks a tool's schema and the given arguments side by side and turns the first mismatch into one
 * sentence for the caller. check_arguments settles null and non-object arguments, then starts
 * arg_check at the root with an empty path; arg_check calls itself for members, items and
 * alternatives and lengthens the path on the way down. The other helpers put types and values into
 * words. The arguments are read, not changed.
 */
#include "orchestrator_tools/arguments.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvex::queen {
namespace {

bool arg_is_integer(const Json& v) {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    // The finite test is needed because the floor of infinity is infinity, which would otherwise
    // count as an integer.
    return std::isfinite(d) && std::floor(d) == d;
}

bool arg_has_type(const Json& v, std::string_view type) {
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "string") return v.is_string();
    if (type == "boolean") return v.is_boolean();
    if (type == "null") return v.is_null();
    if (type == "integer") return arg_is_integer(v);
    if (type == "number") return v.is_number();
    // A type name outside this list fits no value, so an argument under such a schema is refused.
    return false;
}

std::string arg_kind_of(const Json& v) {
    if (v.is_object()) return "an object";
    if (v.is_array()) return "an array";
    if (v.is_string()) return "a string";
    // A boolean is named by its value, which gives sentences such as "must be a string, not true".
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_null()) return "null";
    if (arg_is_integer(v)) return "an integer";
    return "a number with a fraction";
}

std::string arg_type_words(std::string_view type, const Json& schema) {
    if (type == "object") return "an object";
    if (type == "string") return "a string";
    if (type == "boolean") return "true or false";
    if (type == "null") return "null";
    if (type == "integer") return "an integer";
    if (type == "number") return "a number";
    if (type == "array") {
        auto items = schema.find("items");
        if (items != schema.end() && items->is_object()) {
            auto t = items->find("type");
            if (t != items->end() && *t == "string") return "an array of strings";
        }
        return "an array";
    }
    return std::string(type);
}

// What a schema admits, in words: "a string or an array of strings".
std::string arg_expected(const Json& schema) {
    std::vector<std::string> parts;
    if (auto t = schema.find("type"); t != schema.end()) {
        if (t->is_string()) parts.push_back(arg_type_words(t->get_ref<const std::string&>(), schema));
        if (t->is_array())
            for (const auto& one : *t)
                if (one.is_string()) parts.push_back(arg_type_words(one.get_ref<const std::string&>(), schema));
    }
    if (auto any = schema.find("anyOf"); any != schema.end() && any->is_array())
        for (const auto& alt : *any)
            if (alt.is_object()) parts.push_back(arg_expected(alt));
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " or " : "") + parts[i];
    // A schema with neither `type` nor `anyOf` gives no parts, and the sentence still needs a
    // noun.
    return out.empty() ? "something else" : out;
}

std::string arg_member_path(const std::string& base, std::string_view name) {
    // At the root there is no leading dot: "" and "project" give "project", while "folders[0]" and
    // "name" give "folders[0].name".
    return base.empty() ? std::string(name) : base + "." + std::string(name);
}

struct ArgFailure {
    std::string path;
    std::string problem;  // completes "argument `<path>` ..."
};

// Returns the first failure in the order type, enum, required, properties, items, anyOf. For
// {"sessions": ["a", 5]} with string items the path grows from "" to "sessions" to "sessions[1]",
// and the problem reads "must be a string, not an integer". A schema that is not an object admits
// any value.
std::optional<ArgFailure> arg_check(const Json& schema, const Json& value, const std::string& path) {
    if (!schema.is_object()) return std::nullopt;
    if (auto t = schema.find("type"); t != schema.end()) {
        bool fits = false;
        if (t->is_string()) fits = arg_has_type(value, t->get_ref<const std::string&>());
        if (t->is_array())
            for (const auto& one : *t) fits = fits || (one.is_string() && arg_has_type(value, one.get_ref<const std::string&>()));
        if (!fits) return ArgFailure{path, fmt::format("must be {}, not {}", arg_expected(schema), arg_kind_of(value))};
    }
    if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
        bool listed = false;
        // JSON equality: 1 and 1.0 are one value, true is not 1.
        for (const auto& allowed : *e) listed = listed || (allowed.is_boolean() == value.is_boolean() && allowed == value);
        if (!listed) {
            std::string values;
            for (const auto& allowed : *e) values += (values.empty() ? "" : ", ") + allowed.dump();
            return ArgFailure{path, fmt::format("must be one of {}", values)};
        }
    }
    if (value.is_object()) {
        // Missing members come before wrong ones: a call that lacks one argument and mistypes
        // another hears about the missing one first.
        if (auto r = schema.find("required"); r != schema.end() && r->is_array())
            for (const auto& name : *r)
                if (name.is_string() && !value.contains(name.get_ref<const std::string&>()))
                    return ArgFailure{arg_member_path(path, name.get_ref<const std::string&>()), "is missing"};
        if (auto props = schema.find("properties"); props != schema.end() && props->is_object())
            for (const auto& [name, sub] : props->items())
                if (auto member = value.find(name); member != value.end())
                    if (auto f = arg_check(sub, *member, arg_member_path(path, name))) return f;
    }
    if (value.is_array())
        if (auto items = schema.find("items"); items != schema.end())
            for (std::size_t i = 0; i < value.size(); ++i)
                if (auto f = arg_check(*items, value[i], fmt::format("{}[{}]", path, i))) return f;
    if (auto any = schema.find("anyOf"); any != schema.end() && any->is_array()) {
        bool one = false;
        // One fitting alternative is enough, and the rest are then skipped. The failures inside
        // the alternatives are dropped, so the sentence names the value as a whole and not a spot
        // within it.
        for (const auto& alt : *any) one = one || !arg_check(alt, value, path);
        if (!one) return ArgFailure{path, fmt::format("must be {}, not {}", arg_expected(schema), arg_kind_of(value))};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_arguments(std::string_view tool, const Json& schema, const Json& arguments) {
    static const Json empty = Json::object();
    // Both branches are lvalues of the same type, so the reference binds without a copy; `empty`
    // is static and outlives it.
    const Json& given = arguments.is_null() ? empty : arguments;
    if (!given.is_object())
        return fmt::format("{} was not called: its arguments must be a JSON object, not {}. Nothing was done; "
                           "correct the call and make it again.",
                           tool, arg_kind_of(given));
    auto failed = arg_check(schema, given, "");
    if (!failed) return std::nullopt;
    return fmt::format("{} was not called: its argument `{}` {}. Nothing was done; correct the call and make it "
                       "again.",
                       tool, failed->path, failed->problem);
}

}  // namespace corvex::queen
