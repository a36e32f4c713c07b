// Starting managed mode.
#include "channel/protocol.h"
#include "lifecycle/state.h"

#include <string.h>

namespace {

constexpr DWORD WINDOW_WAITS_MS[] = {250, 1000, 3000};
constexpr int32_t DEFAULT_THRESHOLD = 30;
constexpr int32_t DEFAULT_SAMPLE_INTERVAL = 3;

HANDLE StartThread(LPTHREAD_START_ROUTINE routine, LPVOID parameter)
{
    DWORD threadId = 0;
    return CreateThread(nullptr, 0, routine, parameter, 0, &threadId);
}

// No system directory, or a path that would not fit with the file name: no
// launch, and the window waits decide as after a failed launch.
void LaunchManager()
{
    char path[MAX_PATH];
    UINT length = GetSystemDirectoryA(path, MAX_PATH);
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

bool WaitForWindows()
{
    for (DWORD pause : WINDOW_WAITS_MS) {
        Sleep(pause);
        HWND manager = LookUpManager();
        if (manager && g.ownWindow)
            return true;
    }
    return false;
}

void StoreSettings(const ManagedSettings &settings)
{
    g.storedSettings.threshold = settings.threshold;
    g.storedSettings.sampleInterval = settings.sampleInterval;
    g.storedSettings.name = settings.name;
    g.storedSettings.context = settings.context;
    g.storedSettings.callback = settings.callback;
}

HANDLE CreateLeftEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

// The thread may publish its window only while windowClaim holds its left
// event: a start that gives up takes the claim back first (see
// RevokeWindowThread).
bool StartWindowThread()
{
    if (g.windowThread)
        return true;
    if (!g.windowLeft)
        g.windowLeft = CreateLeftEvent();
    if (!g.windowLeft)
        return false;
    g.windowClaim = g.windowLeft.load();
    g.windowThread = StartThread(RunClientWindow, g.windowLeft);
    if (!g.windowThread)
        g.windowClaim = nullptr;
    return g.windowThread != nullptr;
}

// Events before workers, so that a worker never waits on an event that does
// not exist yet; the run flags are raised before the workers begin, since
// they look at them first.
bool CreateModeObjects()
{
    if (!g.modeQuit)
        g.modeQuit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!g.reportEvent)
        g.reportEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!g.cancelEvent)
        g.cancelEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!g.reportLeft)
        g.reportLeft = CreateLeftEvent();
    if (!g.cancelLeft)
        g.cancelLeft = CreateLeftEvent();
    if (!g.modeQuit || !g.reportEvent || !g.cancelEvent || !g.reportLeft || !g.cancelLeft)
        return false;
    g.reportRun = 1;
    g.cancelRun = 1;
    if (!g.reportThread) {
        HANDLE worker = StartThread(RunReportWorker, g.reportLeft);
        if (worker)
            SetThreadPriority(worker, THREAD_PRIORITY_HIGHEST);
        g.reportThread = worker;
    }
    if (!g.cancelThread)
        g.cancelThread = StartThread(RunCancelWorker, g.cancelLeft);
    if (!g.sendMutex)
        g.sendMutex = CreateMutexA(nullptr, FALSE, SEND_MUTEX_NAME);
    return g.reportThread && g.cancelThread && g.sendMutex;
}

void ValidateSettings(ManagedSettings &settings)
{
    if (settings.threshold < 1 || settings.threshold > 100)
        settings.threshold = DEFAULT_THRESHOLD;
    if (settings.sampleInterval < 3 || settings.sampleInterval > 8)
        settings.sampleInterval = DEFAULT_SAMPLE_INTERVAL;
}

bool BringUpManagedMode(ManagedSettings *settings)
{
    if (!settings || !StartWindowThread())
        return false;
    if (!WaitForWindows())
        return false;
    // The mode's messages go to the manager found here from now on.
    g.announcement.manager = g.managerWindow.load();
    if (!CreateModeObjects())
        return false;
    ValidateSettings(*settings);
    StartRecord start;
    start.window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g.ownWindow.load()));
    start.reserved = 0;
    start.threshold = settings->threshold;
    start.sampleInterval = settings->sampleInterval;
    SendStartAnnouncement(settings->name, start);
    KeepAnnouncement(settings->name, start.threshold, start.sampleInterval);
    return true;
}

// Whatever stage the failed start reached, its window thread ends (also one
// whose window comes too late) and every object of managed mode is released.
void AbandonStart()
{
    ReleaseModeObjects(g.sendMutex.exchange(nullptr));
    g.ownWindow = nullptr;
}

int32_t StartManagedMode(ManagedSettings *settings)
{
    if (!LookUpManager())
        LaunchManager();
    if (!g.bandwidthStarted)
        StartLineRate(0);
    bool alreadyUp = g.ownWindow != nullptr;
    // Stored before the poll thread can begin, so that its first notification
    // carries this start's context, and it takes this start's callback.
    if (!alreadyUp && settings)
        StoreSettings(*settings);
    CreateLoadObjects();
    if (!g.pollThread)
        g.pollThread = StartThread(RunSpeedPoll, reinterpret_cast<LPVOID>(g.storedSettings.callback.load()));
    if (alreadyUp)
        return 0;
    if (BringUpManagedMode(settings))
        return 0;
    AbandonStart();
    return MANAGED_START_FAILED;
}

} // namespace

extern "C" int32_t ZELUPDM_CALL zelManagedStart(ManagedSettings *settings)
{
    EnterCriticalSection(&g.modeLock);
    int32_t result = StartManagedMode(settings);
    LeaveCriticalSection(&g.modeLock);
    return result;
}
