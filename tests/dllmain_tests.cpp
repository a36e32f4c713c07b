// DllMain itself, called as the loader calls it, on the library's code linked
// into the suite: the process attach sets up and creates nothing else, the
// thread attach and detach change nothing, the process detach unloads.
#include <gtest/gtest.h>

#include "channel/protocol.h"
#include "doubles/doubles.h"
#include "state/state.h"
#include "support/attached.h"
#include "support/test_support.h"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace {

HINSTANCE Module() { return GetModuleHandleA(nullptr); }

// The recording manager is up, so that a lookup at attach would find it.
class DllMainDriven : public ::testing::Test {
protected:
    void SetUp() override
    {
        dzReset();
        drReset();
        ASSERT_TRUE(StartManager(&manager)) << "the recording manager did not come up";
    }
    void TearDown() override
    {
        if (attached) {
            EXPECT_EQ(DllMain(Module(), DLL_PROCESS_DETACH, nullptr), TRUE);
        }
        StopManager(&manager);
    }
    void Attach()
    {
        ASSERT_EQ(DllMain(Module(), DLL_PROCESS_ATTACH, nullptr), TRUE);
        attached = true;
    }
    ManagerSession manager = {};
    bool attached = false;
};

struct Seen {
    const char *what;
    uintptr_t got, expected;
};

template <size_t N> void ExpectAll(const Seen (&seen)[N])
{
    for (const Seen &s : seen)
        EXPECT_EQ(s.got, s.expected) << s.what;
}

uintptr_t Word(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// The attach keeps the module handle and makes the locks usable; it creates
// no thread, handle or window, looks up no manager, sends nothing and calls
// neither outside library.
TEST_F(DllMainDriven, ProcessAttachCreatesNothingElse)
{
    g.moduleHandle = nullptr;
    std::vector<DWORD> threads = ThreadIds();
    int32_t handles = CountHandles();
    ASSERT_GT(handles, 0) << "no way to count handles here";
    Attach();
    const Seen seen[] = {
        {"module handle", Word(g.moduleHandle.load()), Word(Module())},
        {"new threads", NewThreadsSince(threads), 0},
        {"handles", static_cast<uintptr_t>(CountHandles()), static_cast<uintptr_t>(handles)},
        {"client windows", Word(FindWindowA(CLIENT_CLASS_NAME, nullptr)), 0},
        {"manager looked up", Word(g.managerWindow.load()), 0},
        {"library mode", static_cast<uintptr_t>(LibraryModeNow()), MODE_DOWN},
        {"library users", static_cast<uintptr_t>(UsersOf(g.life)), 0},
        {"mode", Word(g.mode.load()), 0},
        {"poll thread", Word(g.pollThread.load()), 0},
        {"poll wake event", Word(g.pollWake.load()), 0},
        {"messages to the manager", RecordCount(manager), 0},
        {"line-rate library calls", drLogCount(), 0},
        {"update library calls", dzLogCount(), 0},
    };
    ExpectAll(seen);
    ASSERT_TRUE(TryEnterCriticalSection(&g.lock)) << "lock is not usable";
    LeaveCriticalSection(&g.lock);
    ASSERT_TRUE(TryEnterCriticalSection(&g.modeLock)) << "modeLock is not usable";
    LeaveCriticalSection(&g.modeLock);
}

// With managed mode up, a thread's attach or detach leaves every part of it
// as it was, and the mode goes on serving.
TEST_F(DllMainDriven, ThreadAttachAndDetachChangeNothing)
{
    Attach();
    ManagedSettings settings = {50, 5, "dllmain", 0, nullptr};
    ASSERT_EQ(zelManagedStart(&settings), 0);
    dzSetBytes(3, 300);
    ASSERT_EQ(zelManagedUpdate(3, 0, 0), 0);
    const struct {
        const char *name;
        DWORD reason;
    } reasons[] = {{"DLL_THREAD_ATTACH", DLL_THREAD_ATTACH}, {"DLL_THREAD_DETACH", DLL_THREAD_DETACH}};
    for (const auto &r : reasons) {
        SCOPED_TRACE(r.name);
        ModeRecord *mode = g.mode;
        HWND own = OwnWindow();
        HANDLE poll = g.pollThread;
        HWND managerWindow = g.managerWindow;
        DWORD finished = g.finishedBytes;
        std::vector<DWORD> threads = ThreadIds();
        // Held open: an unload would close the mode's own handles.
        HANDLE held[MODE_THREADS] = {};
        for (int i = 0; i < MODE_THREADS; ++i)
            DuplicateHandle(GetCurrentProcess(), mode->threads[i], GetCurrentProcess(), &held[i], SYNCHRONIZE, FALSE,
                            0);
        uint32_t from = RecordCount(manager);
        EXPECT_EQ(DllMain(Module(), r.reason, nullptr), TRUE);
        const Seen seen[] = {
            {"library mode", static_cast<uintptr_t>(LibraryModeNow()), MODE_UP},
            {"mode", Word(g.mode.load()), Word(mode)},
            {"mode open", static_cast<uintptr_t>(ModeEnded(mode)), 0},
            {"client window", Word(OwnWindow()), Word(own)},
            {"client window alive", static_cast<uintptr_t>(IsWindow(own)), TRUE},
            {"poll thread", Word(g.pollThread.load()), Word(poll)},
            {"manager window", Word(g.managerWindow.load()), Word(managerWindow)},
            {"finished bytes", g.finishedBytes, finished},
            {"module handle", Word(g.moduleHandle.load()), Word(Module())},
            {"new threads", NewThreadsSince(threads), 0},
            {"window thread running", WaitForSingleObject(held[WINDOW_THREAD], 0), WAIT_TIMEOUT},
            {"report worker running", WaitForSingleObject(held[REPORT_THREAD], 0), WAIT_TIMEOUT},
            {"cancel worker running", WaitForSingleObject(held[CANCEL_THREAD], 0), WAIT_TIMEOUT},
            {"messages to the manager", RecordCount(manager), from},
        };
        ExpectAll(seen);
        for (HANDLE thread : held)
            CloseHandle(thread);
        ASSERT_EQ(ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(own)), 1);
        int report = WaitForCode(manager, MSG_BYTES_REPORT, from, 10000);
        ASSERT_GE(report, 0) << "the query went unanswered";
        EXPECT_EQ(PayloadWord(RecordAt(manager, report)), 300u);
    }
    EXPECT_EQ(zelManagedStop(), 0);
}

} // namespace
