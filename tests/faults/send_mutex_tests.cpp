// The send mutex, one for the whole session, after this process's sender
// found its mode stopped: the library's code in this process races a stop,
// and another application, a client process, must still reach the manager.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "channel/protocol.h"
#include "doubles/doubles.h"
#include "faults/client_process.h"
#include "support/async_call.h"
#include "support/attached.h"

namespace {

// An application thread that makes one tuning call and then lives on until
// told to end, as an application's thread does.
struct LiveTuner {
    HANDLE returned;
    HANDLE end;
    HANDLE thread;
    std::atomic<int32_t> result;
};

DWORD WINAPI RunLiveTuner(LPVOID p)
{
    LiveTuner *tuner = static_cast<LiveTuner *>(p);
    tuner->result = zelManagedSetUpdateThreshold(9);
    SetEvent(tuner->returned);
    WaitForSingleObject(tuner->end, INFINITE);
    return 0;
}

class SendMutexAfterStop : public AttachedWithManager {
protected:
    void SetUp() override
    {
        AttachedWithManager::SetUp();
        tuner.returned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        tuner.end = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        tuner.thread = nullptr;
        tuner.result = -1;
    }
    // The tuner's thread ends first: a mutex it holds is then abandoned, and
    // whatever waits for it (a stop, the client's start) goes on.
    void TearDown() override
    {
        SetEvent(tuner.end);
        if (tuner.thread) {
            WaitForSingleObject(tuner.thread, 10000);
            CloseHandle(tuner.thread);
        }
        CloseHandle(tuner.returned);
        CloseHandle(tuner.end);
        EndClient(client);
        AttachedWithManager::TearDown();
    }
    LiveTuner tuner;
    ClientProcess *client = nullptr;
};

// A tuning call waits for the send mutex, which another process holds, while
// a stop takes the mode out of reach; once the mutex is let go, the tuning
// call gets it, finds its mode ended and sends nothing. It must still let
// the mutex go, though its thread lives on: every other application's
// messages, its start included, wait for that mutex. (A thread that ended
// would hide a mutex kept: abandoned, it counts as free.)
TEST_F(SendMutexAfterStop, ASenderThatFindsItsModeStoppedLetsOtherApplicationsSend)
{
    ManagedSettings settings = {50, 5, "first", 0, nullptr};
    ASSERT_EQ(zelManagedStart(&settings), 0);
    // A live operation, so that the stop's byte sample shows it under way.
    AsyncCall call;
    BeginBlockedCall(call, 30, 7);
    ASSERT_EQ(dzWaitEntered(30, 1, 10000), 1);
    MutexHolder holder;
    ASSERT_TRUE(HoldMutex(holder));
    tuner.thread = CreateThread(nullptr, 0, RunLiveTuner, &tuner, 0, nullptr);
    EXPECT_NE(tuner.thread, nullptr);
    // The tuning call is the one sender: it has taken up the mode and waits.
    EXPECT_TRUE(WaitUntil(
        [] {
            const ModeRecord *mode = g.mode;
            return mode && mode->life / MODE_SENDER == 1;
        },
        10000))
        << "the tuning call never waited for the mutex";
    uint32_t samples = dzCallCount(DZ_BYTES);
    struct Stopper {
        static DWORD WINAPI Run(LPVOID) { return static_cast<DWORD>(zelManagedStop()); }
    };
    HANDLE stopper = CreateThread(nullptr, 0, Stopper::Run, nullptr, 0, nullptr);
    // The stop has taken the mode out of reach once it samples the total.
    EXPECT_TRUE(WaitUntil([&] { return dzCallCount(DZ_BYTES) > samples; }, 10000)) << "the stop never sampled";
    LetGo(holder);
    EXPECT_EQ(WaitForSingleObject(tuner.returned, 20000), WAIT_OBJECT_0) << "the tuning call did not come back";
    EXPECT_EQ(tuner.result, 0);
    EXPECT_TRUE(Returned(stopper, 0)) << "the stop did not come back within 20 s";
    dzRelease(30);
    EXPECT_EQ(EndCall(call), 0);
    std::vector<uint32_t> codes = RecordCodes(manager);
    std::string seen;
    for (uint32_t code : codes)
        seen += " " + std::to_string(code);
    EXPECT_TRUE(!codes.empty() && codes.back() == MSG_STOP)
        << "the mode's messages end with its MSG_STOP (" << MSG_STOP << "); seen:" << seen;

    // The tuning call's thread lives on: another application starts, and
    // its announcement reaches the manager.
    client = SpawnClient();
    ASSERT_TRUE(client);
    ASSERT_EQ(Ask(client, "load").compare(0, 2, "ok"), 0);
    uint32_t from = RecordCount(manager);
    std::string started = Ask(client, "start second 50 5", 15000);
    EXPECT_EQ(started, "ok 0 50 5") << "the other application's start (15 s bound)";
    EXPECT_GE(WaitForCodeFrom(manager, MSG_START, client->pid, from, 0), 0)
        << "the other application's MSG_START did not reach the manager; its start replied: " << started;
}

} // namespace
