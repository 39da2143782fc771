// Fuzz target: the companion's model-catalogue answer as the catalogue reads
// it (the document in the body, its state, and the questions asked of it).
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/models_catalog.hpp"
#include "companion/cloud_doc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex::models_catalog;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto doc = corvex::cloud::json_doc(bytes);
    if (!doc) return 0;
    const corvex::Json state = state_of(*doc);
    FUZZ_CHECK(state.is_object() && state.size() == 7);
    (void)lists(state, "glm-4.6");
    if (const auto* models = state["document"].is_object() ? &state["document"] : nullptr;
        models && models->contains("models") && (*models)["models"].is_array()) {
        for (const auto& entry : (*models)["models"]) (void)closed_model(entry);
    }
    return 0;
}
