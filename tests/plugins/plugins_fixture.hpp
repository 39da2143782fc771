// A temporary home with a data folder for the MCP editor's tests: a project
// the workspace lists, and helpers for the agents' files.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugins/places.hpp"
#include "support/fixtures.hpp"

namespace corvex::plugins::testing_support {

class PluginsTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        fs::create_directories(project());
        fs::create_directories(app_data());
        test::write_file(app_data() / "workspace.json",
                         Json{{"projects", Json::array({Json{{"root", project().string()}}})}}.dump());
    }
    fs::path project() const { return root() / "proj"; }
    Paths paths() const { return Paths::real(); }
    fs::path state() const { return app_data() / "plugins"; }
    Json read_json(const fs::path& p) const { return Json::parse(test::read_file(p)); }
};

}  // namespace corvex::plugins::testing_support
