// The fixture of the companion client's tests: a private home, the shared
// fake companion on PATH with its data folder in the test's tree, and the
// client's process-wide state forgotten before and after.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "companion/instance.hpp"
#include "companion/instance_testing.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"

namespace corvex::test {

class CompanionTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        instance::testing::reset();
        fake = std::make_unique<FakeCorvex>(bin(), root());
    }
    void TearDown() override {
        fake.reset();
        instance::testing::set_clock({});
        instance::testing::reset();
        TempHomeTest::TearDown();
    }

    // Moves the client's clock by `by` from now on.
    void advance(std::chrono::seconds by) {
        m_offset += by;
        auto offset = m_offset;
        instance::testing::set_clock([offset] { return instance::Clock::now() + offset; });
    }

    std::unique_ptr<FakeCorvex> fake;

private:
    std::chrono::seconds m_offset{0};
};

}  // namespace corvex::test
