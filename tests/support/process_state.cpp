#include "support/process_state.hpp"

#include <gtest/gtest.h>

#include "cloud/account_scope.hpp"
#include "companion/instance_testing.hpp"
#include "gateway/testing.hpp"

namespace corvex::test {

void forget_process_state() {
    instance::testing::reset();
    gateway::testing::reset();
    account_scope::testing::reset_seen();
}

namespace {

class ForgetAround : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { forget_process_state(); }
    void OnTestEnd(const ::testing::TestInfo&) override { forget_process_state(); }
};

// Appended before the tests run (the listener list takes ownership).
const bool kListening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetAround);
    return true;
}();

}  // namespace

}  // namespace corvex::test
