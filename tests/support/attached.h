// The fixtures of the suites that link the library's code: the doubles
// reset, the library attached as at load, and detached again after the case
// whatever its asserts did.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include "doubles/doubles.h"
#include "lifecycle/lifecycle.h"
#include "support/test_support.h"

// What the suites look at of the mode that is up or starting: nothing when
// there is none. Read only while no start or stop runs.
inline HWND OwnWindow()
{
    ModeRecord *mode = g.mode;
    return mode ? mode->window.load() : nullptr;
}
inline HANDLE ModeThreadHandle(ModeThread which)
{
    ModeRecord *mode = g.mode;
    return mode ? mode->threads[which] : nullptr;
}
inline HANDLE ModeReportEvent()
{
    ModeRecord *mode = g.mode;
    return mode ? mode->reportEvent : nullptr;
}
inline HANDLE ModeCancelEvent()
{
    ModeRecord *mode = g.mode;
    return mode ? mode->cancelEvent : nullptr;
}
inline HANDLE ModeSendMutex()
{
    ModeRecord *mode = g.mode;
    return mode ? mode->sendMutex : nullptr;
}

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
        failThreads = 0;
        systemDirectory = GetSystemDirectoryA;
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
