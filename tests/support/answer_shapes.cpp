/*
 * Checks JSON values against type descriptions loaded from a generated-style document with a
 * "commands" object and a "defs" list. answer_keeps() finds the command's shape, reparses the text
 * that would be sent, and lets Checker walk shape and value side by side. A result of nullopt
 * means the value fits; otherwise the string says where and why it does not. The document is
 * loaded once per process and shared by every check.
 */
#include "support/answer_shapes.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json_raw.hpp"
#include "support/build_paths.hpp"

namespace corvex::test {
namespace {

// What a value is, briefly, for a sentence: its kind and its first bytes.
std::string got(const Json& v) {
    // The replace handler keeps dump() from throwing on invalid UTF-8, since this text only serves
    // a failure message. Longer text is cut to 57 bytes plus three dots, 60 in all.
    std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    if (v.is_object()) return "an object " + text;
    if (v.is_array()) return "an array " + text;
    return text;
}

// Borrows the "defs" list without copying it, so the document must outlive the checker.
class Checker {
public:
    explicit Checker(const Json& defs) : m_defs(defs) {}

    // `at` is the path to the value so far, growing from "$" to something like "$.items[2].name"
    // as the check goes down. The shape's "t" picks the rule, and a kind matched by no branch is
    // reported as a failure instead of being let through.
    std::optional<std::string> check(const Json& shape, const Json& v, const std::string& at) const {
        const std::string& t = shape.at("t").get_ref<const std::string&>();
        auto wrong = [&](std::string_view expected) {
            return std::optional<std::string>(fmt::format("at {}: expected {}, got {}", at, expected, got(v)));
        };
        if (t == "unknown") return std::nullopt;
        if (t == "never") return wrong("nothing (the type is never)");
        if (t == "null") return v.is_null() ? std::nullopt : wrong("null");
        if (t == "string") return v.is_string() ? std::nullopt : wrong("a string");
        if (t == "number") return v.is_number() ? std::nullopt : wrong("a number");
        if (t == "boolean") return v.is_boolean() ? std::nullopt : wrong("a boolean");
        if (t == "literal") {
            const Json& want = shape.at("v");
            // Two numbers are compared as doubles, so a literal 1 accepts both 1 and 1.0. Other
            // values must be equal in kind too: the string "1" does not match.
            bool same = want.is_number() && v.is_number() ? want.get<double>() == v.get<double>() : want == v;
            return same ? std::nullopt : wrong(want.dump());
        }
        if (t == "array") {
            if (!v.is_array()) return wrong("an array");
            for (size_t i = 0; i < v.size(); ++i) {
                // Stops at the first element that fails, unlike objects, which gather all their
                // differences.
                if (auto why = check(shape.at("of"), v[i], fmt::format("{}[{}]", at, i))) return why;
            }
            return std::nullopt;
        }
        if (t == "tuple") {
            const Json& of = shape.at("of");
            // "min" is there when trailing elements may be left out. With three shapes in "of" and
            // a min of 2, arrays of 2 or 3 elements pass the length test, and only the elements
            // present are checked. Without it the length must be exact.
            size_t min = shape.value("min", of.size());
            if (!v.is_array() || v.size() < min || v.size() > of.size()) {
                return wrong(fmt::format("an array of {} elements", min == of.size() ? fmt::to_string(min)
                                                                                       : fmt::format("{} to {}", min, of.size())));
            }
            for (size_t i = 0; i < v.size(); ++i) {
                if (auto why = check(of[i], v[i], fmt::format("{}[{}]", at, i))) return why;
            }
            return std::nullopt;
        }
        // "d" is an index into "defs", and the path stays the same because the value does.
        // Recursive types end because each nested member or element is a smaller part of the
        // value; a definition must not refer straight back to itself.
        if (t == "ref") return check(m_defs.at(shape.at("d").get<size_t>()), v, at);
        if (t == "object") return check_object(shape, v, at);
        if (t == "union") return check_union(shape, v, at);
        return fmt::format("at {}: the shape's kind \"{}\" is not known", at, t);
    }

private:
    std::optional<std::string> check_object(const Json& shape, const Json& v, const std::string& at) const {
        if (!v.is_object()) return fmt::format("at {}: expected an object, got {}", at, got(v));
        // Every member that differs, so that one run shows what to mend.
        std::vector<std::string> whys;
        const Json& props = shape.at("props");
        for (const auto& [name, prop] : props.items()) {
            auto member = v.find(name);
            if (member == v.end()) {
                // Optional means the member may be absent. One that is present, even as null, must
                // still fit its shape.
                if (!prop.at("opt").get<bool>()) whys.push_back(fmt::format("at {}: the member \"{}\" is missing", at, name));
                continue;
            }
            if (auto why = check(prop.at("s"), *member, fmt::format("{}.{}", at, name))) whys.push_back(std::move(*why));
        }
        // A null "extra" closes the type, so undeclared members are errors. Otherwise "extra" is
        // the shape that each undeclared member must fit, as in a map with free keys.
        const Json& extra = shape.at("extra");
        for (const auto& [name, value] : v.items()) {
            if (props.contains(name)) continue;
            if (extra.is_null()) {
                whys.push_back(fmt::format("at {}: the member \"{}\" is not in the type", at, name));
            } else if (auto why = check(extra, value, fmt::format("{}.{}", at, name))) {
                whys.push_back(std::move(*why));
            }
        }
        if (whys.empty()) return std::nullopt;
        return fmt::format("{}", fmt::join(whys, "; "));
    }

    // A union is kept by any one of its forms. When none keeps it, the
    // sentence names each form's reason, so that the one meant can be told.
    std::optional<std::string> check_union(const Json& shape, const Json& v, const std::string& at) const {
        std::vector<std::string> whys;
        for (const Json& form : shape.at("of")) {
            auto why = check(form, v, at);
            // The first form that fits ends the search, and the reasons gathered from earlier
            // forms are dropped.
            if (!why) return std::nullopt;
            whys.push_back(std::move(*why));
        }
        std::string out = fmt::format("at {}: no form of the union fits {}", at, got(v));
        // Forms are numbered from 1 in the order of "of", the same numbers answer_forms() returns.
        for (size_t i = 0; i < whys.size(); ++i) out += fmt::format("; form {}: {}", i + 1, whys[i]);
        return out;
    }

    const Json& m_defs;
};

}  // namespace

std::expected<AnswerShapes, std::string> AnswerShapes::load(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::unexpected(fmt::format("The answer shapes file {} cannot be read.", file.string()));
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, bad JSON comes back as a discarded value, which becomes an error for
    // the caller.
    Json doc = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::unexpected(fmt::format("The answer shapes file {} is not JSON.", file.string()));
    return from_json(std::move(doc));
}

// Only the two outer containers are checked here. A shape that lacks a needed member gets through
// and makes at() throw once a check reaches it.
std::expected<AnswerShapes, std::string> AnswerShapes::from_json(Json doc) {
    if (!doc.is_object() || !doc.contains("commands") || !doc["commands"].is_object() || !doc.contains("defs") ||
        !doc["defs"].is_array()) {
        return std::unexpected(std::string("The answer shapes hold no \"commands\" object and \"defs\" list."));
    }
    return AnswerShapes(std::move(doc));
}

// The pointer leads into this object's own document, so it must not be kept longer than the
// object; null means the command is not declared.
const Json* AnswerShapes::shape(std::string_view command) const {
    const Json& commands = m_doc.at("commands");
    auto it = commands.find(std::string(command));
    return it == commands.end() ? nullptr : &*it;
}

std::vector<std::string> AnswerShapes::commands() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : m_doc.at("commands").items()) out.push_back(name);
    return out;
}

std::vector<Json> AnswerShapes::forms(std::string_view command) const {
    // References are followed to the type they stand for before asking whether it is a union. An
    // undeclared command or any other kind gives an empty list, and a union nested as a form stays
    // one form.
    const Json* s = shape(command);
    const Json& defs = m_doc.at("defs");
    while (s && s->value("t", "") == "ref") s = &defs.at(s->at("d").get<size_t>());
    if (!s || s->value("t", "") != "union") return {};
    return s->at("of").get<std::vector<Json>>();
}

std::optional<std::string> AnswerShapes::keeps(const Json& shape, const Json& answer) const {
    return Checker(m_doc.at("defs")).check(shape, answer, "$");
}

const AnswerShapes& answer_shapes() {
    static const AnswerShapes shapes = [] {
        auto loaded = AnswerShapes::load(answer_shapes_file());
        if (!loaded) {
            // Without shapes no check could mean anything, so the whole test program stops here
            // instead of failing a single test.
            std::fprintf(stderr, "%s\n", loaded.error().c_str());
            std::abort();
        }
        return std::move(*loaded);
    }();
    return shapes;
}

std::optional<std::string> answer_keeps(std::string_view command, const Json& answer) {
    const AnswerShapes& shapes = answer_shapes();
    const Json* shape = shapes.shape(command);
    // A command without a declared shape passes unchecked.
    if (!shape) return std::nullopt;
    // The page reads the text the bridge sends, in which a written answer is spliced as it is.
    Json sent = Json::parse(json_raw::answer_text(answer), nullptr, /*allow_exceptions=*/false);
    if (sent.is_discarded()) return std::string("the answer's text is not JSON");
    return shapes.keeps(*shape, sent);
}

std::vector<std::size_t> answer_forms(std::string_view command, const Json& answer) {
    const AnswerShapes& shapes = answer_shapes();
    Json sent = Json::parse(json_raw::answer_text(answer), nullptr, /*allow_exceptions=*/false);
    std::vector<std::size_t> out;
    const auto forms = shapes.forms(command);
    // Each form is tried alone, and all that fit are listed: an answer fitting the first and third
    // gives {1, 3}. Text that is not JSON fits none.
    for (std::size_t i = 0; i < forms.size(); ++i)
        if (!sent.is_discarded() && !shapes.keeps(forms[i], sent)) out.push_back(i + 1);
    return out;
}

}  // namespace corvex::test
