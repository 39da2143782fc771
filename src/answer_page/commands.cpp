/*
 * Puts one save command in the registry: its handler reads the arguments, then passes a closure
 * that calls `save` to `value_or_error` and answers JSON null when the save succeeds.
 */
#include "answer_page/commands.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "answer_page/save.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"

namespace corvex::answer_page {

void register_commands(command::Registry& registry) {
    registry.add("answer_page_save", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::AnswerPageSave::read(call));
        return command::frame::value_or_error([path = a.path, text = std::move(a.text)]() -> Result<Json> {
            // Path and string work inside `save` can throw, for example when memory runs out; the
            // catch turns that into an ordinary error value.
            try {
                TRY_VOID(save(path, text));
            } catch (const std::exception& e) {
                return fail(std::string("The page could not be saved: ") + e.what());
            }
            return Json(nullptr);
        });
    });
}

}  // namespace corvex::answer_page
