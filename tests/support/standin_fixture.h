#pragma once
// A fixture base for tests against the framework stand-in: the multithreaded
// apartment, a stand-in reset before and after, and the BSTRs and SAFEARRAYs
// of the test program and the stand-in counted from set-up to teardown. A
// fixture that adds to SetUp calls this one first (ASSERT_NO_FATAL_FAILURE);
// one that adds to TearDown ends its own objects, then calls this one.

#include "standins/vornserver/control.h"
#include "support/ole_alloc_counter.h"

#include <gtest/gtest.h>

#include <optional>

namespace orva_test {

class StandinFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        vornstandin::Reset();
        // Arrays and texts cross between the stand-in and the test both ways.
        ASSERT_TRUE(orva::test::CountOleAllocationsOf(vornstandin::Module()));
        allocations.emplace();
    }
    void TearDown() override
    {
        // The stand-in keeps copies of the arrays it was handed until its reset.
        vornstandin::Reset();
        allocations.reset();  // fails the test on an array or text left behind
        CoUninitialize();
    }

    // The stand-in holds no reference to a client and has no server object
    // alive: nothing of what the test made outlives it.
    static void ExpectStandinHoldsNothing()
    {
        EXPECT_EQ(vornstandin::ClientReferencesHeld(), 0);
        EXPECT_EQ(vornstandin::LiveObjects(VORN_OBJECT_SERVER), 0);
    }

    std::optional<orva::test::OleAllocScope> allocations;
};

}  // namespace orva_test
