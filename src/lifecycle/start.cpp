// Starting managed mode: the step from MODE_DOWN through MODE_STARTING to
// MODE_UP, or back to MODE_DOWN.
#include "channel/channel.h"
#include "channel/protocol.h"
#include "lifecycle/lifecycle.h"
#include "line/line.h"
#include "operations/operations.h"

#include <string.h>

namespace {

constexpr DWORD WINDOW_WAITS_MS[] = {250, 1000, 3000};
constexpr int32_t DEFAULT_THRESHOLD = 30;
constexpr int32_t DEFAULT_SAMPLE_INTERVAL = 3;

HANDLE StartThread(LPTHREAD_START_ROUTINE routine, LPVOID parameter)
{
    DWORD threadId = 0;
    return CreateLibraryThread(nullptr, 0, routine, parameter, 0, &threadId);
}

// A mode's thread is created counted in on the mode, by a unit of its own,
// so that the mode is never freed before the thread's last act, even one
// that never begins.
HANDLE StartModeThread(ModeRecord *mode, ModeThread which, LPTHREAD_START_ROUTINE routine)
{
    mode->life += ModeThreadUnit(which);
    HANDLE thread = StartThread(routine, mode);
    if (!thread)
        mode->life -= ModeThreadUnit(which);
    return thread;
}

// No system directory, or a path that would not fit with the file name: no
// launch, and the window waits decide as after a failed launch.
void LaunchManager()
{
    char path[MAX_PATH];
    UINT length = systemDirectory.load()(path, MAX_PATH);
    if (length == 0 || length + 1 + strlen(MANAGER_EXE_NAME) >= MAX_PATH)
        return;
    wsprintfA(path + length, "\\%s", MANAGER_EXE_NAME);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (CreateProcessA(path, nullptr, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &startup,
                       &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

// The unload sets pollWake as it begins: a start's pauses end at once then,
// and the start gives up. False once an unload has begun.
bool PauseUnlessUnloading(DWORD ms)
{
    PausePoll(ms);
    return !Unloading();
}

// The manager found here is the one the mode's messages go to from now on.
bool WaitForWindows(ModeRecord *mode)
{
    for (DWORD pause : WINDOW_WAITS_MS) {
        if (!PauseUnlessUnloading(pause))
            return false;
        HWND manager = LookUpManager();
        if (manager && mode->window) {
            mode->manager = manager;
            return true;
        }
    }
    return false;
}

void StoreSettings(const ManagedSettings &settings)
{
    g.storedSettings.context = settings.context;
    g.storedSettings.callback = settings.callback;
}

// Every event before any thread, so that no thread of the mode ever meets
// one that does not exist yet. Not through AllocZeroed, whose failures are
// the payloads' and operation records'.
ModeRecord *NewMode()
{
    ModeRecord *mode = static_cast<ModeRecord *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ModeRecord)));
    if (!mode)
        return nullptr;
    mode->quit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    mode->reportEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    mode->cancelEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (mode->quit && mode->reportEvent && mode->cancelEvent)
        return mode;
    FreeMode(mode);
    return nullptr;
}

bool StartModeThreads(ModeRecord *mode)
{
    HANDLE worker = StartModeThread(mode, REPORT_THREAD, RunReportWorker);
    if (worker)
        SetThreadPriority(worker, THREAD_PRIORITY_HIGHEST);
    mode->threads[REPORT_THREAD] = worker;
    mode->threads[CANCEL_THREAD] = StartModeThread(mode, CANCEL_THREAD, RunCancelWorker);
    mode->sendMutex = CreateMutexA(nullptr, FALSE, SEND_MUTEX_NAME);
    return mode->threads[REPORT_THREAD] && mode->threads[CANCEL_THREAD] && mode->sendMutex;
}

void ValidateSettings(ManagedSettings &settings)
{
    if (settings.threshold < 1 || settings.threshold > 100)
        settings.threshold = DEFAULT_THRESHOLD;
    if (settings.sampleInterval < 3 || settings.sampleInterval > 8)
        settings.sampleInterval = DEFAULT_SAMPLE_INTERVAL;
}

bool BringUpMode(ModeRecord *mode, ManagedSettings *settings)
{
    mode->threads[WINDOW_THREAD] = StartModeThread(mode, WINDOW_THREAD, RunClientWindow);
    if (!mode->threads[WINDOW_THREAD] || !WaitForWindows(mode) || !StartModeThreads(mode) || Unloading())
        return false;
    ValidateSettings(*settings);
    StartRecord start;
    start.window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mode->window.load()));
    start.reserved = 0;
    start.threshold = settings->threshold;
    start.sampleInterval = settings->sampleInterval;
    // In force before any sender can see the mode: a tuning call's value that
    // follows the announcement is never overwritten by the start's.
    mode->threshold = mode->startThreshold = start.threshold;
    mode->sampleInterval = mode->startSampleInterval = start.sampleInterval;
    // Announced first, then published: no sender's message (a tuning value,
    // an operation's begin) reaches the manager before MSG_CLIENT_NAME. A
    // sender meanwhile finds no mode, as while managed mode is down. Both
    // under modeLock, so that an unload finds the mode announced and ends it.
    SendStartAnnouncement(mode, settings->name, start);
    KeepAnnouncedName(mode, settings->name);
    PublishMode(mode);
    return true;
}

// The poll thread is handed the callback that the first start stores, so
// its first notification carries this start's context and callback. It is
// created counted in: its life is a user of the library until its last act.
void StartPollThread()
{
    if (g.pollThread || !CreateLoadObjects() || !EnterLibrary())
        return;
    HANDLE poll = StartThread(RunSpeedPoll, reinterpret_cast<LPVOID>(g.storedSettings.callback.load()));
    if (!poll)
        LeaveLibrary();
    g.pollThread = poll;
}

// MODE_DOWN: a new mode, up or abandoned. Whatever stage a failed start
// reached, its threads end (also a window thread that has yet to run) and
// its record goes with the last of them. An unload may enter MODE_UNLOADING
// at any step, without modeLock: each step here is a compare-exchange that
// then fails, a start that has announced its mode leaves it in g.mode for
// the unload to end, and one that has not gives up at once.
int32_t StartFromDown(ManagedSettings *settings)
{
    // An unload that came since the state was read: no poll thread for it to wait for.
    if (Unloading())
        return MANAGED_START_FAILED;
    if (settings)
        StoreSettings(*settings);
    StartPollThread();
    if (!settings)
        return MANAGED_START_FAILED;
    ReapLingeringModes();
    ModeRecord *mode = NewMode();
    if (!mode)
        return MANAGED_START_FAILED;
    if (!ChangeState(g.life, MODE_DOWN, MODE_STARTING)) {
        FreeMode(mode);
        return MANAGED_START_FAILED;
    }
    // Announced, the mode is the unload's to end if it came meanwhile.
    if (BringUpMode(mode, settings)) {
        ChangeState(g.life, MODE_STARTING, MODE_UP);
        return 0;
    }
    // A window that came up is closed as a stop closes its own.
    if (HWND window = mode->window)
        PostMessageA(window, WM_CLOSE, 0, 0);
    EndMode(mode, ENDING_STOP);
    ChangeState(g.life, MODE_STARTING, MODE_DOWN);
    return MANAGED_START_FAILED;
}

// Steps that every start takes, managed mode up or not: the lookup and the
// launch under modeLock; the line-rate library's start outside it, as it may
// wait for the loader lock (a DLL that loads another as it comes up) while an
// unload, which holds the loader lock, waits for modeLock. A start that
// comes between a launch and the launching start's return to modeLock
// launches no second manager: it waits for the same window.
int32_t StartCounted(ManagedSettings *settings)
{
    EnterCriticalSection(&g.modeLock);
    bool unloading = Unloading();
    bool launched = !unloading && !LookUpManager() && !g.launchPending;
    if (launched) {
        LaunchManager();
        g.launchPending = 1;
    }
    LeaveCriticalSection(&g.modeLock);
    if (unloading)
        return MANAGED_START_FAILED;
    if (!g.bandwidthStarted && EnterLineRate()) {
        StartLineRate(0);
        LeaveLineRate();
    }
    EnterCriticalSection(&g.modeLock);
    if (launched)
        g.launchPending = 0;
    int32_t result = MANAGED_START_FAILED;
    switch (LibraryModeNow()) {
    case MODE_DOWN:
        result = StartFromDown(settings);
        break;
    case MODE_UP:
        StartPollThread();
        result = 0;
        break;
    default: // MODE_UNLOADING; the others exist only inside modeLock
        break;
    }
    LeaveCriticalSection(&g.modeLock);
    return result;
}

} // namespace

// The start that creates this thread hands it the callback it is storing,
// so the first start's callback is never missed by a thread that begins
// early. Created counted in for its life; each round counts in again, and
// the first refused (the unload has begun) is its end. It lives for the
// load, so it also carries on the cuts that a stopped mode's worker left: a
// call marked by an order is cut, every CUT_REPEAT_MS, until it returns,
// whatever mode is up; the speed's rounds keep their own pace. It only
// tries lock: a call holds it across a MSG_OP_END to a slow manager, which
// must not hold up the speed's rounds.
DWORD WINAPI RunSpeedPoll(LPVOID callbackParameter)
{
    ManagedNotifyCallback callback = reinterpret_cast<ManagedNotifyCallback>(callbackParameter);
    DWORD nextRound = GetTickCount();
    while (EnterLibrary()) {
        if (static_cast<LONG>(GetTickCount() - nextRound) >= 0) {
            DWORD pause = PollRound(callback);
            nextRound = GetTickCount() + pause;
        }
        CutMarkedCalls(false);
        bool cutsPending = CutsPending(false);
        LeaveLibrary();
        LONG rest = static_cast<LONG>(nextRound - GetTickCount());
        DWORD pause = rest > 0 ? static_cast<DWORD>(rest) : 0;
        PausePoll(cutsPending && pause > CUT_REPEAT_MS ? CUT_REPEAT_MS : pause);
    }
    LeaveForGood(g.life);
}

extern "C" int32_t ZELUPDM_CALL zelManagedStart(ManagedSettings *settings)
{
    if (!EnterLibrary())
        return MANAGED_START_FAILED;
    int32_t result = StartCounted(settings);
    LeaveLibrary();
    return result;
}
