// The doubles and the recording manager behave as the suites assume.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <vector>

#include "bindings/kovrate.h"
#include "bindings/zelupd.h"
#include "channel/protocol.h"
#include "doubles/doubles.h"
#include "support/test_support.h"

namespace {

struct UpdateCall {
    uint32_t function;
    uint32_t handle;
    int32_t result;
};

DWORD WINAPI RunUpdateCall(LPVOID p)
{
    UpdateCall *call = static_cast<UpdateCall *>(p);
    switch (call->function) {
    case DZ_UPDATE:
        call->result = zelUpdate(call->handle, 11, 12);
        break;
    case DZ_IS_AVAILABLE:
        call->result = zelIsUpdateAvailable(call->handle, 13);
        break;
    case DZ_PREPARE:
        call->result = zelPrepareEx(call->handle, ZEL_PREPARE_PUBLISHED, 14, 15);
        break;
    }
    return 0;
}

HANDLE StartCall(UpdateCall *call) { return CreateThread(nullptr, 0, RunUpdateCall, call, 0, nullptr); }

bool Joined(HANDLE thread)
{
    bool ended = WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

} // namespace

TEST(UpdateDouble, BlockedCallsEndOnCancelOrRelease)
{
    struct Case {
        uint32_t function;
        bool cancel; // else dzRelease
        int32_t cancelResult; // INT32_MIN: the default
        int32_t expected;
    } cases[] = {
        {DZ_UPDATE, true, INT32_MIN, ZEL_UPDATE_CANCELLED},
        {DZ_IS_AVAILABLE, true, INT32_MIN, ZEL_UPDATE_CANCELLED},
        {DZ_PREPARE, true, INT32_MIN, ZEL_PREPARE_CANCELLED},
        {DZ_UPDATE, true, 77, 77},
        {DZ_PREPARE, false, INT32_MIN, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "function " << c.function << (c.cancel ? " cancelled" : " released"));
        dzReset();
        const uint32_t handle = 0x1234;
        dzSetResult(handle, 5);
        dzSetCancelResult(handle, c.cancelResult);
        dzSetBlocking(handle, 1);
        // A cancel that finds no call inside leaves the next call alone.
        EXPECT_EQ(zelCancelUpdate(handle, 0), 0);

        uint32_t threads = CountThreads();
        UpdateCall call = {c.function, handle, 0};
        HANDLE thread = StartCall(&call);
        ASSERT_TRUE(dzWaitEntered(handle, 1, 5000));
        EXPECT_EQ(dzInside(handle), 1u);
        EXPECT_EQ(CountThreads(), threads + 1);
        EXPECT_EQ(WaitForSingleObject(thread, 100), static_cast<DWORD>(WAIT_TIMEOUT)) << "did not block";
        if (c.cancel)
            zelCancelUpdate(handle, 0);
        else
            dzRelease(handle);
        ASSERT_TRUE(Joined(thread));
        EXPECT_EQ(call.result, c.expected);
        EXPECT_EQ(dzInside(handle), 0u);

        ASSERT_EQ(dzLogCount(), c.cancel ? 3u : 2u);
        DzCall entry = {};
        ASSERT_TRUE(dzLogEntry(1, &entry));
        EXPECT_EQ(entry.function, c.function);
        EXPECT_EQ(entry.handle, handle);
        EXPECT_EQ(entry.result, c.expected);
        EXPECT_EQ(dzCallCount(DZ_CANCEL), c.cancel ? 2u : 1u);
    }
}

TEST(UpdateDouble, BlockingCancelCutsTheCallShortThenWaits)
{
    dzReset();
    dzSetBlocking(7, 1);
    dzSetCancelBlocking(1);
    UpdateCall call = {DZ_UPDATE, 7, 0};
    HANDLE thread = StartCall(&call);
    ASSERT_TRUE(dzWaitEntered(7, 1, 5000));
    EXPECT_FALSE(dzWaitCancelEntered(0));

    struct Cancel {
        static DWORD WINAPI Run(LPVOID) { return static_cast<DWORD>(zelCancelUpdate(7, 0)); }
    };
    HANDLE canceller = CreateThread(nullptr, 0, Cancel::Run, nullptr, 0, nullptr);
    ASSERT_TRUE(dzWaitCancelEntered(5000));
    ASSERT_TRUE(Joined(thread)) << "the call was not cut short before the cancel blocked";
    EXPECT_EQ(call.result, ZEL_UPDATE_CANCELLED);
    EXPECT_EQ(WaitForSingleObject(canceller, 100), static_cast<DWORD>(WAIT_TIMEOUT));
    dzReleaseCancel();
    EXPECT_TRUE(Joined(canceller));
    EXPECT_FALSE(dzWaitCancelEntered(0));
}

TEST(RateDouble, SpeedScriptPlaysInTurnThenRepeatsItsLast)
{
    drReset();
    const int32_t script[] = {5, 0, 7};
    drSetSpeedScript(script, 3);
    int32_t seen[5];
    for (int32_t &speed : seen)
        kovGetCurrentConnectSpeed(&speed);
    const int32_t expected[] = {5, 0, 7, 7, 7};
    EXPECT_EQ(memcmp(seen, expected, sizeof seen), 0);
    EXPECT_TRUE(drWaitQueries(5, 0));
    EXPECT_FALSE(drWaitQueries(6, 50));
    DrCall entry = {};
    ASSERT_TRUE(drLogEntry(2, &entry));
    EXPECT_EQ(entry.function, static_cast<uint32_t>(DR_QUERY));
    EXPECT_EQ(entry.value, 7);
    EXPECT_EQ(kovStartBandwidthManager(), 1);
}

namespace {

// A window of the test process, as the client window would be.
struct Received {
    uint32_t code;
    uint32_t size;
    HWND sender;
};
std::vector<Received> received;

LRESULT CALLBACK ClientProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COPYDATA) {
        const COPYDATASTRUCT *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        received.push_back({static_cast<uint32_t>(data->dwData), data->cbData, reinterpret_cast<HWND>(wParam)});
        return 0;
    }
    if (message == WM_USER + 1) {
        *static_cast<volatile int *>(nullptr) = 1; // a fault for the fault counter
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakeClientWindow()
{
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = ClientProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "smokeClient";
    RegisterClassA(&windowClass);
    return CreateWindowExA(0, "smokeClient", "smoke client", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                           windowClass.hInstance, nullptr);
}

class Recorder : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(ManagerWindowExists()) << "a manager window is already there";
        ASSERT_TRUE(StartManager(&manager));
        client = MakeClientWindow();
        ASSERT_NE(client, nullptr);
        received.clear();
    }
    void TearDown() override
    {
        if (client)
            DestroyWindow(client);
        StopManager(&manager);
        EXPECT_FALSE(ManagerWindowExists());
    }
    ManagerSession manager = {};
    HWND client = nullptr;
};

} // namespace

TEST_F(Recorder, RecordsEachCopyDataBeforeTheSendReturns)
{
    std::vector<uint8_t> big(1 << 20);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    const uint8_t threshold[] = {0xF4, 0x01, 0x00, 0x00};
    struct Case {
        uint32_t code;
        const void *bytes;
        uint32_t size;
    } cases[] = {
        {MSG_SET_THRESHOLD, threshold, 4},
        {MSG_CLIENT_NAME, nullptr, 0},
        {MSG_START, big.data(), 100},
        {MSG_STOP, big.data(), static_cast<uint32_t>(big.size())},
    };
    uint32_t index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << ", " << c.size << " bytes");
        COPYDATASTRUCT data = {c.code, c.size, const_cast<void *>(c.bytes)};
        SendMessageA(manager.window, WM_COPYDATA, reinterpret_cast<WPARAM>(client), reinterpret_cast<LPARAM>(&data));
        ASSERT_EQ(RecordCount(manager), index + 1) << "not recorded by the time the send returned";
        RecEntry entry = RecordAt(manager, index++);
        EXPECT_EQ(entry.code, c.code);
        EXPECT_EQ(entry.size, c.size);
        EXPECT_EQ(entry.sender, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(client)));
        EXPECT_EQ(entry.senderPid, GetCurrentProcessId());
        EXPECT_EQ(entry.hash, PayloadHash(c.bytes, c.size));
        uint32_t kept = c.size < RECORDER_DATA_BYTES ? c.size : RECORDER_DATA_BYTES;
        if (kept) {
            EXPECT_EQ(memcmp(entry.data, c.bytes, kept), 0);
        }
    }
    EXPECT_EQ(PayloadWord(RecordAt(manager, 0)), 500u);

    // No COPYDATASTRUCT at all: the recorder lives on.
    SendMessageA(manager.window, WM_COPYDATA, reinterpret_cast<WPARAM>(client), 0);
    EXPECT_EQ(WaitForSingleObject(manager.process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ManagerCommand(manager, REC_CMD_RESET);
    EXPECT_EQ(RecordCount(manager), 0u);
}

TEST_F(Recorder, CommandsReachAWindowOfTheTestProcess)
{
    struct Case {
        UINT command;
        LPARAM lParam;
        uint32_t code;
        uint32_t size;
    } cases[] = {
        {REC_CMD_QUERY, 0, MSG_BYTES_QUERY, 0},
        {REC_CMD_CANCEL, 0, MSG_CANCEL_NEWEST, 0},
        {REC_CMD_COPYDATA, 0x777, 0x777, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << c.command);
        received.clear();
        EXPECT_EQ(ManagerCommand(manager, c.command, reinterpret_cast<WPARAM>(client), c.lParam), 1);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].code, c.code);
        EXPECT_EQ(received[0].size, c.size);
        EXPECT_EQ(received[0].sender, manager.window);
    }
    EXPECT_EQ(RecordCount(manager), 0u) << "a command was recorded";
}

// The request goes to the sender from inside the handling of the one message
// named, so it has arrived by the time that send returns; once only.
TEST_F(Recorder, AnswersTheNamedMessageOnceWithARequest)
{
    ASSERT_EQ(ManagerCommand(manager, REC_CMD_REQUEST_ON, MSG_STOP, MSG_CANCEL_NEWEST), 1);
    COPYDATASTRUCT other = {MSG_OP_END, 0, nullptr};
    COPYDATASTRUCT named = {MSG_STOP, 0, nullptr};
    for (COPYDATASTRUCT *data : {&other, &named, &named})
        SendMessageA(manager.window, WM_COPYDATA, reinterpret_cast<WPARAM>(client), reinterpret_cast<LPARAM>(data));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].code, MSG_CANCEL_NEWEST);
    EXPECT_EQ(received[0].size, 0u);
    EXPECT_EQ(received[0].sender, manager.window);
    EXPECT_EQ(RecordCodes(manager), (std::vector<uint32_t>{MSG_OP_END, MSG_STOP, MSG_STOP}));
}

TEST_F(Recorder, DiesHoldingTheSendMutex)
{
    HANDLE mutex = CreateMutexA(nullptr, FALSE, SEND_MUTEX_NAME);
    ASSERT_NE(mutex, nullptr);
    ManagerCommand(manager, REC_CMD_GRAB_MUTEX_AND_DIE);
    ASSERT_EQ(WaitForSingleObject(manager.process, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 5000), static_cast<DWORD>(WAIT_ABANDONED));
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

TEST(Support, HandleCountFollowsOpenAndClose)
{
    int32_t before = CountHandles();
    if (before < 0)
        GTEST_SKIP() << "no way to count handles here";
    printf("handles counted by %s\n", HandleCountMethod());
    HANDLE events[3];
    for (HANDLE &event : events)
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(CountHandles(), before + 3);
    for (HANDLE event : events)
        CloseHandle(event);
    EXPECT_EQ(CountHandles(), before);
}

namespace {

HWND faultWindow;

DWORD WINAPI SendFault(LPVOID)
{
    SendMessageA(faultWindow, WM_USER + 1, 0, 0);
    return 0;
}

} // namespace

// Wine swallows a fault in a window procedure that runs for a message sent
// from another thread (or process); only a vectored handler sees it.
TEST(Support, FaultCounterSeesFaultsThatWindowProceduresSwallow)
{
    faultWindow = MakeClientWindow();
    ASSERT_NE(faultWindow, nullptr);
    InstallFaultCounter();
    HANDLE sender = CreateThread(nullptr, 0, SendFault, nullptr, 0, nullptr);
    DWORD began = GetTickCount();
    while (MsgWaitForMultipleObjects(1, &sender, FALSE, 5000, QS_ALLINPUT) != WAIT_OBJECT_0 &&
           GetTickCount() - began < 5000) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&message);
    }
    bool ended = WaitForSingleObject(sender, 0) == WAIT_OBJECT_0;
    CloseHandle(sender);
    long faults = FaultCount();
    RemoveFaultCounter();
    DestroyWindow(faultWindow);
    ASSERT_TRUE(ended) << "the sender never came back";
    EXPECT_EQ(faults, 1);
}
