// kovMngr.EXE, the reference manager: owns the window the library looks for,
// samples each client's byte total at its interval and cuts the newest
// operation of a client that stays above its budget. This file holds the
// window procedure and the manager's loop; the rest is in a file per concern
// (manager.h).
#include "manager.h"

#include <string.h>

#include <atomic>

#include "zelupdm_protocol.h"
#include "record.h"

#ifndef ZELUPDM_VERSION
#define ZELUPDM_VERSION "unknown"
#endif

namespace {

Manager manager;
Recording recording;
std::atomic<uint32_t> quitRequested{0};       // written by the console's control thread
HANDLE finished;                              // set once the summary and the picture are out
std::atomic<const char *> endReason{nullptr}; // why the run ends; the console's control thread sets it too
std::atomic<uint32_t> closing{0};             // a WM_QUIT is ours: set by WM_CLOSE and the console's control thread

constexpr DWORD SERVICE_MS = 200;
constexpr DWORD LINE_MS = 1000;
// The picture is rewritten this often during the run, so that a manager
// that is killed leaves one of what it saw.
constexpr DWORD PICTURE_MS = 10000;

// Runs from the manager's loop only, never from a client message. The
// senders do the sending; this takes what they report and hands them what
// is due.
void SendRequests(DWORD now)
{
    Outcome done[MAX_REQUESTS];
    for (uint32_t n; (n = TakeOutcomes(done, MAX_REQUESTS)) > 0;) {
        for (uint32_t i = 0; i < n; i++) {
            const Outcome &o = done[i];
            unsigned long window = HandleValue(o.window);
            if (o.answered) {
                LogLine(manager, "out %s to 0x%08lx answered in %lu ms", CodeName(o.code), window, o.tookMs);
            } else {
                LogLine(manager, "out %s to 0x%08lx not delivered in %lu ms (error %lu)", CodeName(o.code), window,
                        o.tookMs, o.error);
            }
            // A window that is gone is not slow; the service drops it.
            if (o.answered || IsWindow(o.window))
                OnRequestSent(manager, o.window, o.code, o.answered, o.tookMs, now);
        }
    }
    Request requests[MAX_REQUESTS];
    uint32_t n = ServiceClients(manager, now, requests, MAX_REQUESTS);
    SyncSenders(manager);
    for (uint32_t i = 0; i < n; i++) {
        unsigned long window = HandleValue(requests[i].window);
        if (QueueRequest(requests[i]))
            LogLine(manager, "out %s to 0x%08lx", CodeName(requests[i].code), window);
        else
            LogLine(manager, "out %s to 0x%08lx skipped: its sender is still busy", CodeName(requests[i].code), window);
    }
}

bool EndsFor(const char *reason)
{
    const char *none = nullptr;
    endReason.compare_exchange_strong(none, reason);
    return true;
}

bool TimeToQuit(DWORD now)
{
    if (quitRequested.load())
        return EndsFor("a console signal");
    const Options &o = manager.options;
    if (ActiveClients(manager) > 0)
        manager.lastBusyTick = now;
    if (o.exitAfterSeconds && now - manager.startTick >= o.exitAfterSeconds * 1000u)
        return EndsFor("--exit-after");
    if (o.idleExitSeconds && now - manager.lastBusyTick >= o.idleExitSeconds * 1000u)
        return EndsFor("idle since its last client left");
    if (o.expectClients && manager.clientsSeen >= o.expectClients && ActiveClients(manager) == 0)
        return EndsFor("--expect: the clients it waited for have all left");
    return false;
}

// The library finds the manager with FindWindowA: a top-level window of
// its title. Another program can make it a child of its own window
// (SetParent does not ask the window), so each round puts it back.
void KeepFindable(HWND window)
{
    if (GetAncestor(window, GA_PARENT) != GetDesktopWindow()) {
        SetParent(window, nullptr);
        LogLine(manager, "the manager's window was made a child of another window; put back");
    }
    char title[sizeof MANAGER_WINDOW_TITLE + 1] = "";
    GetWindowTextA(window, title, sizeof title);
    if (strcmp(title, MANAGER_WINDOW_TITLE)) {
        DefWindowProcA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(MANAGER_WINDOW_TITLE));
        LogLine(manager, "the manager's title was changed; put back");
    }
}

LRESULT CALLBACK ManagerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COPYDATA:
        HandleCopyData(manager, reinterpret_cast<HWND>(wParam), reinterpret_cast<const COPYDATASTRUCT *>(lParam),
                       GetTickCount());
        SyncSenders(manager);
        return TRUE;
    case WM_CLOSE:
        EndsFor("WM_CLOSE");
        closing.store(1);
        PostQuitMessage(0);
        return 0;
    case WM_WINDOWPOSCHANGED:
        // A SetParent from another program moves the window: put it back at
        // once, before that program can end and take the window with its own.
        if (GetAncestor(window, GA_PARENT) != GetDesktopWindow()) {
            SetParent(window, nullptr);
            LogLine(manager, "the manager's window was made a child of another window; put back at once");
        }
        return DefWindowProcA(window, message, wParam, lParam);
    case WM_SETTEXT:
        // The library finds the manager by its title: no one may change it.
        LogLine(manager, "WM_SETTEXT refused: the title stays");
        return FALSE;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

// Ctrl+C and Ctrl+Break end the run as WM_CLOSE does. Closing the console
// ends the process once this returns, so that one waits for the summary and
// the picture first.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    EndsFor(event == CTRL_C_EVENT ? "Ctrl+C" : event == CTRL_BREAK_EVENT ? "Ctrl+Break" : "its console closed");
    quitRequested.store(1);
    closing.store(1);
    if (manager.window)
        PostMessageA(manager.window, WM_NULL, 0, 0);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(finished, 4000);
    return TRUE;
}

// A manager started by an elevated application runs at a higher integrity
// level than its other clients; without this, their WM_COPYDATA is dropped.
// Loaded by name: the call is missing before Windows 7.
void AllowCopyDataFromAnyLevel(HWND window)
{
    typedef BOOL(WINAPI * FilterExFn)(HWND, UINT, DWORD, void *);
    typedef BOOL(WINAPI * FilterFn)(UINT, DWORD);
    HMODULE user32 = GetModuleHandleA("user32.dll");
    FilterExFn filterEx =
        reinterpret_cast<FilterExFn>(reinterpret_cast<void *>(GetProcAddress(user32, "ChangeWindowMessageFilterEx")));
    FilterFn filter =
        reinterpret_cast<FilterFn>(reinterpret_cast<void *>(GetProcAddress(user32, "ChangeWindowMessageFilter")));
    const DWORD MSGFLT_ALLOW_OR_ADD = 1;
    if (filterEx)
        filterEx(window, WM_COPYDATA, MSGFLT_ALLOW_OR_ADD, nullptr);
    else if (filter)
        filter(WM_COPYDATA, MSGFLT_ALLOW_OR_ADD);
}

// Top-level but never shown: the library finds it by title, which a
// message-only window would hide from FindWindowA.
bool CreateManagerWindow()
{
    HINSTANCE module = GetModuleHandleA(nullptr);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = ManagerWndProc;
    wc.hInstance = module;
    wc.lpszClassName = "kovMngrWindow";
    RegisterClassA(&wc);
    manager.window = CreateWindowExA(0, wc.lpszClassName, MANAGER_WINDOW_TITLE, WS_OVERLAPPED, CW_USEDEFAULT,
                                     CW_USEDEFAULT, 300, 100, nullptr, nullptr, module, nullptr);
    if (!manager.window) {
        fprintf(stderr, "kovMngr: can not create the manager window (error %lu)\n", GetLastError());
        return false;
    }
    AllowCopyDataFromAnyLevel(manager.window);
    return true;
}

// The first lines: how it was started, in the log, and what it manages.
void SayStarted()
{
    const Options &o = manager.options;
    DWORD parent = o.launched ? LibraryParent() : 0;
    char started[64] = " with options";
    if (parent)
        _snprintf(started, sizeof started, " by the library, from process %lu", parent);
    else if (o.launched)
        strcpy(started, " without arguments");
    LogLine(manager, "kovMngr %s started%s, capacity %u B/s (0: learned), idle exit %u s", ZELUPDM_VERSION, started,
            o.capacity, o.idleExitSeconds);
    FILE *text = manager.files.text;
    if (o.capacity)
        fprintf(text, "kovMngr: managing a line of %u B/s as \"%s\"\n", o.capacity, MANAGER_WINDOW_TITLE);
    else
        fprintf(text, "kovMngr: managing a line of learned capacity as \"%s\"\n", MANAGER_WINDOW_TITLE);
    fflush(text);
}

// What each round does, every SERVICE_MS.
void ServeRound(DWORD now, DWORD *lastMetrics, DWORD *lastPicture)
{
    const Options &o = manager.options;
    SendRequests(now);
    SampleLine(manager, GetTickCount());
    FlushQuietEvents(manager, GetTickCount());
    if (manager.recording)
        FlushRecording(recording, GetTickCount());
    if (o.metricsPath && GetTickCount() - *lastMetrics >= ROUND_MS) {
        *lastMetrics = GetTickCount();
        WriteMetrics(manager, o.metricsPath, *lastMetrics);
    }
    SayWriteFailures(manager);
    if (o.timelinePath && GetTickCount() - *lastPicture >= PICTURE_MS && WritePicture(recording, o.timelinePath))
        *lastPicture = GetTickCount();
    DrawTable(manager, GetTickCount());
    KeepFindable(manager.window);
}

// The rounds run from this loop, not from WM_TIMER: anyone may send or post
// a WM_TIMER, and a message that the system fails to hand over (a
// WM_COPYDATA too large to copy) leaves Wine's timers for this thread silent
// for good, while messages still arrive.
void RunLoop()
{
    DWORD lastMetrics = manager.startTick, lastPicture = manager.startTick; // both written at the start
    DWORD nextService = GetTickCount(), nextLine = nextService + LINE_MS;
    bool quit = false, handOverFailed = false;
    while (!quit) {
        DWORD now = GetTickCount();
        if (static_cast<int32_t>(now - nextLine) >= 0) {
            PollLine(manager, now);
            nextLine = now + LINE_MS;
        }
        if (static_cast<int32_t>(now - nextService) >= 0) {
            if (TimeToQuit(now))
                break;
            ServeRound(now, &lastMetrics, &lastPicture);
            nextService = now + SERVICE_MS;
        }
        int32_t wait = static_cast<int32_t>(nextService - GetTickCount());
        MsgWaitForMultipleObjects(0, nullptr, FALSE, wait > 0 ? static_cast<DWORD>(wait) : 0, QS_ALLINPUT);
        MSG msg;
        while (!quit && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // Anyone may post WM_QUIT; only one that follows our own close ends the loop.
            if (msg.message == WM_QUIT && !closing.load()) {
                LogLine(manager, "WM_QUIT posted by another program ignored");
                continue;
            }
            quit = msg.message == WM_QUIT;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        quit = quit || !IsWindow(manager.window);
        // Between messages the thread is inside none, unless Wine failed to
        // hand one over (the failure of GetMessageA, -1) and says so ever after.
        if (!handOverFailed && InSendMessage()) {
            handOverFailed = true;
            LogLine(manager,
                    "a message sent to the manager could not be handed over (GetMessageA fails on it); going on");
        }
    }
}

// The summary, the last picture and figures, and every file that could not
// be written; the exit code.
int EndRun()
{
    StopSenders();
    StopPictureWriter();
    FlushQuietEvents(manager, GetTickCount(), true);
    DestroyWindow(manager.window);
    const char *reason = endReason.load();
    if (!reason)
        reason = "its message loop ended";
    FILE *text = manager.files.text;
    PrintSummary(manager, text); // on a console, redraws the table where it stands first
    unsigned long seconds = (GetTickCount() - manager.startTick) / 1000;
    fprintf(text, "kovMngr: ended after %lu s: %s\n", seconds, reason);
    CloseFiles(manager);
    CloseLineRate();
    LogLine(manager, "kovMngr ended after %lu s: %s", (GetTickCount() - manager.startTick) / 1000, reason);
    CloseLog(manager);
    PrintWriteFailures(text);
    fflush(stdout);
    fflush(stderr);
    WriteFailure *failed;
    return WriteFailures(&failed) ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options &o = manager.options;
    switch (ReadCommandLine(argc, argv, &o)) {
    case COMMAND_BAD:
        return 1;
    case COMMAND_HELP:
        PrintUsage();
        return 0;
    case COMMAND_VERSION:
        PrintVersion();
        return 0;
    case COMMAND_RUN:
        break;
    }
    // Held until the process ends.
    HANDLE instance = TakeInstance();
    if (!instance) {
        if (o.capacityAlone)
            return HandOnCapacity(o.capacity);
        fprintf(stderr, "kovMngr: another manager already runs as \"%s\"%s\n", MANAGER_WINDOW_TITLE,
                o.capacity ? "; only --capacity alone can be handed to it" : "");
        return 2;
    }
    HANDLE handOnMapping = PublishHandOnToken(&manager.handOnToken);
    manager.startTick = manager.lastBusyTick = GetTickCount();
    manager.capacity.given = o.capacity;
    if (!OpenFiles(manager, recording))
        return 1;
    finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!CreateManagerWindow())
        return 1;
    StartSenders(manager.window);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    SayStarted();
    InitDisplay(manager);
    OpenLineRate(manager);
    PollLine(manager, GetTickCount());
    RunLoop();
    int exitCode = EndRun();
    SetEvent(finished);
    if (handOnMapping)
        CloseHandle(handOnMapping);
    CloseHandle(instance);
    return exitCode;
}
