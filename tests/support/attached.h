// The fixtures of the suites that link the library's code: the doubles
// reset, the library attached as at load, and detached again after the case
// whatever its asserts did.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include "doubles/doubles.h"
#include "lifecycle/state.h"
#include "support/test_support.h"

class AttachedLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        dzReset();
        drReset();
        AttachLibrary(GetModuleHandleA(nullptr));
    }
    void TearDown() override
    {
        failAllocations = 0;
        DetachLibrary(false);
    }
};

// The same with the recording manager up in its own process.
class AttachedWithManager : public AttachedLibrary {
protected:
    void SetUp() override
    {
        AttachedLibrary::SetUp();
        ASSERT_TRUE(StartManager(&manager)) << "the recording manager did not come up";
    }
    void TearDown() override
    {
        AttachedLibrary::TearDown();
        StopManager(&manager);
    }
    ManagerSession manager = {};
};
