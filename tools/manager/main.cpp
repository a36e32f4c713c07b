// kovMngr.EXE, the reference manager: owns the window the library looks for,
// samples each client's byte total at its interval and cuts the newest
// operation of a client that stays above its budget.
#include "manager.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "channel/protocol.h"

static Manager manager;
static std::atomic<uint32_t> quitRequested{0}; // written by the console's control thread

constexpr UINT_PTR SERVICE_TIMER = 1;
constexpr UINT SERVICE_MS = 200;
// A hung client must not stall every other client's sampling.
constexpr UINT REQUEST_TIMEOUT_MS = 2000;

static const char usage[] =
    "usage: kovMngr.EXE [--capacity BYTES_PER_S] [--exit-after SECONDS] [--expect CLIENTS]\n"
    "                   [--log FILE|-] [--plain]\n"
    "  --capacity    line capacity shared out by the thresholds (default 7200 B/s)\n"
    "  --exit-after  end after this many seconds\n"
    "  --expect      end once this many clients have started and all have gone\n"
    "  --log         protocol log to FILE, or to standard error with -\n"
    "  --plain       plain lines even on a console\n";

static bool ParseNumber(const char *text, uint32_t *out) {
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (!*text || *end) return false;
    *out = (uint32_t)v;
    return true;
}

static bool ParseOptions(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(a, "--plain")) { o->plain = true; continue; }
        if (!v) return false;
        if (!strcmp(a, "--capacity")) { if (!ParseNumber(v, &o->capacity)) return false; }
        else if (!strcmp(a, "--exit-after")) { if (!ParseNumber(v, &o->exitAfterSeconds)) return false; }
        else if (!strcmp(a, "--expect")) { if (!ParseNumber(v, &o->expectClients)) return false; }
        else if (!strcmp(a, "--log")) o->logPath = v;
        else return false;
        i++;
    }
    return true;
}

static const char *NameOf(HWND window) {
    for (const Client &c : manager.clients)
        if (c.used && c.window == window) return c.name;
    return "?";
}

// Runs from the timer only, never from a client message: the client's answer
// to a query is a send back to us from its report worker.
static void SendRequests(DWORD now) {
    Request requests[MAX_REQUESTS];
    uint32_t n = ServiceClients(manager, now, requests, MAX_REQUESTS);
    for (uint32_t i = 0; i < n; i++) {
        COPYDATASTRUCT cds = {requests[i].code, 0, nullptr};
        LogLine(manager, "out %s client=%s", CodeName(requests[i].code), NameOf(requests[i].window));
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutA(requests[i].window, WM_COPYDATA, (WPARAM)manager.window, (LPARAM)&cds,
                                 SMTO_NORMAL | SMTO_ABORTIFHUNG, REQUEST_TIMEOUT_MS, &result))
            LogLine(manager, "out %s client=%s not delivered (error %lu)", CodeName(requests[i].code),
                    NameOf(requests[i].window), (unsigned long)GetLastError());
    }
}

static bool TimeToQuit(DWORD now) {
    if (quitRequested.load()) return true;
    const Options &o = manager.options;
    if (o.exitAfterSeconds && now - manager.startTick >= o.exitAfterSeconds * 1000u) return true;
    return o.expectClients && manager.clientsSeen >= o.expectClients && ActiveClients(manager) == 0;
}

static LRESULT CALLBACK ManagerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COPYDATA:
        HandleCopyData(manager, (HWND)wParam, (const COPYDATASTRUCT *)lParam, GetTickCount());
        return TRUE;
    case WM_TIMER: {
        DWORD now = GetTickCount();
        if (TimeToQuit(now)) {
            PostQuitMessage(0);
            return 0;
        }
        SendRequests(now);
        DrawTable(manager, GetTickCount());
        return 0;
    }
    case WM_CLOSE:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

static BOOL WINAPI OnConsoleControl(DWORD) {
    quitRequested.store(1);
    return TRUE;
}

int main(int argc, char **argv) {
    if (!ParseOptions(argc, argv, &manager.options)) {
        fputs(usage, stderr);
        return 1;
    }
    if (FindWindowA(nullptr, MANAGER_WINDOW_TITLE)) {
        fprintf(stderr, "kovMngr: another manager already owns \"%s\"\n", MANAGER_WINDOW_TITLE);
        return 2;
    }
    manager.startTick = GetTickCount();
    if (manager.options.logPath) {
        manager.log = strcmp(manager.options.logPath, "-") ? fopen(manager.options.logPath, "w") : stderr;
        if (!manager.log) {
            fprintf(stderr, "kovMngr: can not write %s\n", manager.options.logPath);
            return 1;
        }
    }
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = ManagerWndProc;
    wc.hInstance = instance;
    wc.lpszClassName = "kovMngrWindow";
    RegisterClassA(&wc);
    // Top-level but never shown: the library finds it by title, which a
    // message-only window would hide from FindWindowA.
    manager.window = CreateWindowExA(0, wc.lpszClassName, MANAGER_WINDOW_TITLE, WS_OVERLAPPED, CW_USEDEFAULT,
                                     CW_USEDEFAULT, 300, 100, nullptr, nullptr, instance, nullptr);
    if (!manager.window) {
        fprintf(stderr, "kovMngr: can not create the manager window (error %lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    SetTimer(manager.window, SERVICE_TIMER, SERVICE_MS, nullptr);
    printf("kovMngr: managing a line of %lu B/s as \"%s\"\n", (unsigned long)manager.options.capacity,
           MANAGER_WINDOW_TITLE);
    fflush(stdout);
    InitDisplay(manager);

    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    KillTimer(manager.window, SERVICE_TIMER);
    DestroyWindow(manager.window);
    PrintSummary(manager, stdout);
    if (manager.log && manager.log != stderr) fclose(manager.log);
    return 0;
}
