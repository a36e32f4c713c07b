// kovMngr.EXE, the reference manager: owns the window the library looks for,
// samples each client's byte total at its interval and cuts the newest
// operation of a client that stays above its budget.
#include "manager.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <tlhelp32.h>

#include "zelupdm_protocol.h"
#include "record.h"

static Manager manager;
static Recording recording;
static std::atomic<uint32_t> quitRequested{0}; // written by the console's control thread
static HANDLE finished;                        // set once the summary and the picture are out
static std::atomic<const char *> endReason{nullptr}; // why the run ends; the console's control thread sets it too
static DWORD lastPicture;                      // when the timeline was last written
static FILE *text = stdout;                    // the summary's lines; standard error when --json - takes stdout
static std::atomic<uint32_t> closing{0};       // a WM_QUIT is ours: set by WM_CLOSE and the console's control thread

constexpr DWORD SERVICE_MS = 200;
constexpr DWORD LINE_MS = 1000;
// The picture is rewritten this often during the run, so that a manager
// that is killed leaves one of what it saw.
constexpr DWORD PICTURE_MS = 10000;
#ifndef ZELUPDM_VERSION
#define ZELUPDM_VERSION "unknown"
#endif

static const char usage[] =
    "usage: kovMngr.EXE [OPTION]...\n"
    "The bandwidth manager of zelupdm.dll. Each client may use its threshold's\n"
    "share (1-100%) of the line's capacity; a client above its budget at N\n"
    "samples in a row while downloading is told to cut its newest download.\n"
    "  --capacity B/s        the line's capacity in bytes per second\n"
    "                        (1-4294967295). Without it the capacity is learned:\n"
    "                        the larger of kovRate.dll's speed (bit/s / 8) and\n"
    "                        the clients' summed rates, each held two samples,\n"
    "                        up to 4 times that speed. While a manager runs,\n"
    "                        kovMngr.EXE --capacity N hands N to it and ends\n"
    "                        with 0; with any other option too, with 2.\n"
    "  --idle-exit SECONDS   end this long after the last client left (0:\n"
    "                        never). Default 30 when started without\n"
    "                        arguments, as the library starts it; else 0.\n"
    "  --exit-after SECONDS  end after this many seconds (1-1000000).\n"
    "  --expect CLIENTS      end once this many clients came and all left.\n"
    "  --over-samples N      samples in a row over budget before a cut\n"
    "                        (1-100, default 2).\n"
    "  --tolerance PERCENT   a rate within this share over the budget is not\n"
    "                        over it (0-100, default 5).\n"
    "  --log FILE|-          protocol log with clock times; - for standard\n"
    "                        error. Started without arguments: %TEMP%\\kovMngr.log\n"
    "                        (kovMngr-PID.log beside it when that is held).\n"
    "  --log-limit BYTES     rotate the log to FILE.1 past this size (default\n"
    "                        1048576, 0: no bound).\n"
    "  --csv FILE            one row per client per sample, one per event, and\n"
    "                        one for the line each second.\n"
    "  --timeline FILE       an SVG picture of the run, rewritten every 10 s.\n"
    "  --json FILE|-         one JSON object a line per sample, mark and event;\n"
    "                        - for standard output (implies --quiet; the\n"
    "                        summary goes to standard error).\n"
    "  --metrics FILE        the figures in Prometheus' text format, replaced\n"
    "                        each second (a textfile collector reads it).\n"
    "  --clients-per-process N  rows one process may hold (1-64, default 1:\n"
    "                        the library has one client window a process).\n"
    "  --plain               plain lines even on a console.\n"
    "  --quiet               no table and no event lines; the summary still.\n"
    "  --version             the version, and end.\n"
    "  --help                this text, and end.\n"
    "A client that takes over 300 ms to answer a request is shown slow and\n"
    "skipped for 10 s; one that answers after 100 ms is shown slow. A report\n"
    "of a rate above 1 Gbit/s is malformed. Only one manager runs at a time.\n"
    "Exit codes: 0 done (or capacity handed on), 1 bad command line or a file\n"
    "that could not be written, 2 another manager already runs.\n"
    "See docs/manager.md.\n";

// A whole decimal number in [least, most]: no sign, no spaces, no overflow.
static bool ParseNumber(const char *text, uint32_t least, uint32_t most, uint32_t *out) {
    if (!*text) return false;
    uint64_t v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (uint32_t)(*p - '0');
        if (v > most) return false;
    }
    if (v < least) return false;
    *out = (uint32_t)v;
    return true;
}

struct NumberOption {
    const char *name;
    uint32_t least;
    uint32_t most;
    uint32_t Options::*field;
};

static const NumberOption numberOptions[] = {
    {"--capacity", 1, 0xFFFFFFFFu, &Options::capacity},
    {"--idle-exit", 0, MAX_EXIT_AFTER_SECONDS, &Options::idleExitSeconds},
    {"--exit-after", 1, MAX_EXIT_AFTER_SECONDS, &Options::exitAfterSeconds},
    {"--expect", 1, MAX_CLIENTS * 1000, &Options::expectClients},
    {"--over-samples", 1, 100, &Options::overSamples},
    {"--tolerance", 0, 100, &Options::tolerancePercent},
    {"--log-limit", 0, 0xFFFFFFFFu, &Options::logLimit},
    {"--clients-per-process", 1, MAX_CLIENTS, &Options::clientsPerProcess},
};

struct PathOption {
    const char *name;
    const char *Options::*field;
};

static const PathOption pathOptions[] = {
    {"--log", &Options::logPath},
    {"--csv", &Options::csvPath},
    {"--timeline", &Options::timelinePath},
    {"--json", &Options::jsonPath},
    {"--metrics", &Options::metricsPath},
};

// False with the reason on standard error; *help for --help.
static bool ParseOptions(int argc, char **argv, Options *o, bool *help, bool *onlyCapacity, bool *version) {
    o->launched = argc <= 1;
    if (o->launched) o->idleExitSeconds = LAUNCHED_IDLE_EXIT_SECONDS;
    *onlyCapacity = argc > 1;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--help") || !strcmp(a, "-h") || !strcmp(a, "/?")) { *help = true; return true; }
        if (!strcmp(a, "--version")) { *version = true; return true; }
        if (!strcmp(a, "--plain") || !strcmp(a, "--quiet")) {
            (!strcmp(a, "--plain") ? o->plain : o->quiet) = true;
            *onlyCapacity = false;
            continue;
        }
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool known = false;
        for (const NumberOption &n : numberOptions) {
            if (strcmp(a, n.name)) continue;
            known = true;
            if (!v) {
                fprintf(stderr, "kovMngr: %s needs a value: a whole number from %lu to %lu\n", a,
                        (unsigned long)n.least, (unsigned long)n.most);
                return false;
            }
            if (!ParseNumber(v, n.least, n.most, &(o->*n.field))) {
                fprintf(stderr, "kovMngr: %s needs a whole number from %lu to %lu, not \"%s\"\n", a,
                        (unsigned long)n.least, (unsigned long)n.most, v);
                return false;
            }
            if (n.field != &Options::capacity) *onlyCapacity = false;
        }
        for (const PathOption &p : pathOptions) {
            if (strcmp(a, p.name)) continue;
            known = true;
            if (!v || !*v) {
                fprintf(stderr, "kovMngr: %s needs a file name\n", a);
                return false;
            }
            o->*p.field = v;
            *onlyCapacity = false;
        }
        if (!known) {
            fprintf(stderr, "kovMngr: unknown option \"%s\"\n", a);
            return false;
        }
        i++;
    }
    if (!o->capacity) *onlyCapacity = false;
    return true;
}

// The running manager's token, from the mapping that it made while it held
// the instance mutex; 0 while there is none (yet).
static uint32_t ReadHandOnToken() {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, MANAGER_HAND_ON);
    if (!mapping) return 0;
    uint32_t token = 0;
    const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof token);
    if (view) {
        memcpy(&token, view, sizeof token);
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return token;
}

// The token that a capacity handed on must carry, in a named mapping that a
// second kovMngr.EXE reads. Anyone of the same user can read it too: it keeps
// out stray and stale senders, not a process that means harm.
static HANDLE PublishHandOnToken(uint32_t *token) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uint64_t mix = (uint64_t)counter.QuadPart ^ ((uint64_t)GetCurrentProcessId() << 32) ^ GetTickCount() ^
                   (uint64_t)(uintptr_t)&counter;
    mix = (mix ^ (mix >> 30)) * 0xBF58476D1CE4E5B9ull;
    mix = (mix ^ (mix >> 27)) * 0x94D049BB133111EBull;
    uint32_t value = (uint32_t)(mix ^ (mix >> 31)) | 1u; // never 0, which takes nothing
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof value, MANAGER_HAND_ON);
    void *view = mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof value) : nullptr;
    if (view) {
        memcpy(view, &value, sizeof value);
        UnmapViewOfFile(view);
        *token = value;
    }
    return mapping;
}

// A second manager only hands on its capacity: it waits for the running
// one's window and token (that one may still be coming up) and sends both.
static int HandOnCapacity(uint32_t capacity) {
    HWND running = nullptr;
    HandOn handOn = {0, capacity};
    for (int i = 0; i < 100; i++) {
        running = FindWindowA(nullptr, MANAGER_WINDOW_TITLE);
        handOn.token = ReadHandOnToken();
        if (running && handOn.token) break;
        Sleep(50);
    }
    COPYDATASTRUCT cds = {MANAGER_SET_CAPACITY, sizeof handOn, &handOn};
    DWORD_PTR result = 0;
    if (!running || !handOn.token ||
        !SendMessageTimeoutA(running, WM_COPYDATA, 0, (LPARAM)&cds, SMTO_ABORTIFHUNG, 5000, &result)) {
        fprintf(stderr, "kovMngr: a manager runs but did not take the capacity\n");
        return 2;
    }
    printf("kovMngr: capacity %lu B/s handed to the running manager\n", (unsigned long)capacity);
    return 0;
}

// A manager started by an elevated application runs at a higher integrity
// level than its other clients; without this, their WM_COPYDATA is dropped.
// Loaded by name: the call is missing before Windows 7.
static void AllowCopyDataFromAnyLevel(HWND window) {
    typedef BOOL(WINAPI * FilterExFn)(HWND, UINT, DWORD, void *);
    typedef BOOL(WINAPI * FilterFn)(UINT, DWORD);
    HMODULE user32 = GetModuleHandleA("user32.dll");
    FilterExFn filterEx = (FilterExFn)(void *)GetProcAddress(user32, "ChangeWindowMessageFilterEx");
    FilterFn filter = (FilterFn)(void *)GetProcAddress(user32, "ChangeWindowMessageFilter");
    const DWORD MSGFLT_ALLOW_OR_ADD = 1;
    if (filterEx) filterEx(window, WM_COPYDATA, MSGFLT_ALLOW_OR_ADD, nullptr);
    else if (filter) filter(WM_COPYDATA, MSGFLT_ALLOW_OR_ADD);
}

// The same kovRate.dll that the applications use, for the line's speed and
// its down spans; without it the capacity comes from the clients' rates alone.
typedef int32_t(__stdcall *StartRateFn)(void);
typedef int32_t(__stdcall *SpeedFn)(int32_t *);
static HMODULE rateLibrary;
static SpeedFn readSpeed;
static StartRateFn stopRate;

static void OpenLineRate() {
    rateLibrary = LoadLibraryA("kovRate.dll");
    if (!rateLibrary) {
        LogLine(manager, "kovRate.dll not found: capacity from the clients' rates only");
        return;
    }
    StartRateFn start = (StartRateFn)(void *)GetProcAddress(rateLibrary, "kovStartBandwidthManager");
    readSpeed = (SpeedFn)(void *)GetProcAddress(rateLibrary, "kovGetCurrentConnectSpeed");
    stopRate = (StartRateFn)(void *)GetProcAddress(rateLibrary, "kovStopBandwidthManager");
    if (!start || !readSpeed || !start()) {
        LogLine(manager, "kovRate.dll did not start: capacity from the clients' rates only");
        readSpeed = nullptr;
        stopRate = nullptr;
    }
}

static void PollLine(DWORD now) {
    if (!readSpeed) return;
    int32_t speed = 0;
    readSpeed(&speed);
    OnLineSpeed(manager, speed, now);
}

// Runs from the manager's loop only, never from a client message. The
// senders do the sending; this takes what they report and hands them what
// is due.
static void SendRequests(DWORD now) {
    Outcome done[MAX_REQUESTS];
    for (uint32_t n; (n = TakeOutcomes(done, MAX_REQUESTS)) > 0;) {
        for (uint32_t i = 0; i < n; i++) {
            const Outcome &o = done[i];
            if (o.answered)
                LogLine(manager, "out %s to 0x%08lx answered in %lu ms", CodeName(o.code),
                        (unsigned long)(uintptr_t)o.window, (unsigned long)o.tookMs);
            else
                LogLine(manager, "out %s to 0x%08lx not delivered in %lu ms (error %lu)", CodeName(o.code),
                        (unsigned long)(uintptr_t)o.window, (unsigned long)o.tookMs, (unsigned long)o.error);
            // A window that is gone is not slow; the service drops it.
            if (o.answered || IsWindow(o.window)) OnRequestSent(manager, o.window, o.code, o.answered, o.tookMs, now);
        }
    }
    Request requests[MAX_REQUESTS];
    uint32_t n = ServiceClients(manager, now, requests, MAX_REQUESTS);
    SyncSenders(manager);
    for (uint32_t i = 0; i < n; i++) {
        HWND w = requests[i].window;
        if (QueueRequest(requests[i]))
            LogLine(manager, "out %s to 0x%08lx", CodeName(requests[i].code), (unsigned long)(uintptr_t)w);
        else
            LogLine(manager, "out %s to 0x%08lx skipped: its sender is still busy", CodeName(requests[i].code),
                    (unsigned long)(uintptr_t)w);
    }
}

static bool EndsFor(const char *reason) {
    const char *none = nullptr;
    endReason.compare_exchange_strong(none, reason);
    return true;
}

static bool TimeToQuit(DWORD now) {
    if (quitRequested.load()) return EndsFor("a console signal");
    const Options &o = manager.options;
    if (ActiveClients(manager) > 0) manager.lastBusyTick = now;
    if (o.exitAfterSeconds && now - manager.startTick >= o.exitAfterSeconds * 1000u) return EndsFor("--exit-after");
    if (o.idleExitSeconds && now - manager.lastBusyTick >= o.idleExitSeconds * 1000u)
        return EndsFor("idle since its last client left");
    if (o.expectClients && manager.clientsSeen >= o.expectClients && ActiveClients(manager) == 0)
        return EndsFor("--expect: the clients it waited for have all left");
    return false;
}

// The picture is written from a copy on a thread of its own: a large one
// takes a few hundred milliseconds, and the manager's thread answers every
// client's send meanwhile. A round that finds the writer still busy waits
// for the next.
static Recording pictureCopy;
static HANDLE pictureWake, pictureThread;
static std::atomic<uint32_t> pictureBusy{0}; // set by the manager's thread, cleared by the writer

static DWORD WINAPI RunPictureWriter(void *) {
    for (;;) {
        WaitForSingleObject(pictureWake, INFINITE);
        if (!pictureBusy.load()) return 0; // woken to end
        WriteTimelineFile(pictureCopy, manager.options.timelinePath);
        pictureBusy.store(0);
    }
}

static void WritePicture(DWORD now) {
    if (pictureBusy.load()) return;
    if (!pictureThread) {
        pictureWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        pictureThread = pictureWake ? CreateThread(nullptr, 0, RunPictureWriter, nullptr, 0, nullptr) : nullptr;
        if (!pictureThread) {
            WriteTimelineFile(recording, manager.options.timelinePath);
            lastPicture = now;
            return;
        }
    }
    lastPicture = now;
    pictureCopy = recording;
    pictureBusy.store(1);
    SetEvent(pictureWake);
}

// Waits (bounded) for a picture under way, before the last one is written.
static void StopPictureWriter() {
    if (!pictureThread) return;
    for (DWORD began = GetTickCount(); pictureBusy.load() && GetTickCount() - began < 10000;)
        WaitForSingleObject(pictureThread, 20);
    if (!pictureBusy.load()) {
        SetEvent(pictureWake);
        WaitForSingleObject(pictureThread, 2000);
    }
    CloseHandle(pictureThread);
    pictureThread = nullptr;
}

// A write error is said once, as an event and on standard error when the
// events are not shown.
static void SayWriteFailures() {
    WriteFailure *f;
    uint32_t n = WriteFailures(&f);
    for (uint32_t i = 0; i < n; i++) {
        if (f[i].said) continue;
        f[i].said = true;
        AddEvent(manager, "can not write the %s %s: %s", f[i].what, f[i].path, f[i].reason);
        if (!manager.display.out || manager.display.onConsole)
            fprintf(stderr, "kovMngr: can not write the %s %s: %s\n", f[i].what, f[i].path, f[i].reason);
    }
}

// The library finds the manager with FindWindowA: a top-level window of
// its title. Another program can make it a child of its own window
// (SetParent does not ask the window), so each round puts it back.
static void KeepFindable(HWND window) {
    if (GetAncestor(window, GA_PARENT) != GetDesktopWindow()) {
        SetParent(window, nullptr);
        LogLine(manager, "the manager's window was made a child of another window; put back");
    }
    char title[sizeof MANAGER_WINDOW_TITLE + 1] = "";
    GetWindowTextA(window, title, sizeof title);
    if (strcmp(title, MANAGER_WINDOW_TITLE)) {
        DefWindowProcA(window, WM_SETTEXT, 0, (LPARAM)MANAGER_WINDOW_TITLE);
        LogLine(manager, "the manager's title was changed; put back");
    }
}

static LRESULT CALLBACK ManagerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COPYDATA:
        HandleCopyData(manager, (HWND)wParam, (const COPYDATASTRUCT *)lParam, GetTickCount());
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
static BOOL WINAPI OnConsoleControl(DWORD event) {
    EndsFor(event == CTRL_C_EVENT ? "Ctrl+C" : event == CTRL_BREAK_EVENT ? "Ctrl+Break" : "its console closed");
    quitRequested.store(1);
    closing.store(1);
    if (manager.window) PostMessageA(manager.window, WM_NULL, 0, 0);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(finished, 4000);
    return TRUE;
}

static FILE *OpenOutput(const char *path, const char *mode, const char *what) {
    FILE *f = OpenPath(path, mode);
    if (!f) fprintf(stderr, "kovMngr: can not write the %s %s: %s\n", what, path, strerror(errno));
    return f;
}

static void Utf8(const wchar_t *wide, char *out, size_t size) {
    if (!WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, (int)size, nullptr, nullptr)) out[0] = 0;
}

// Started without arguments, the manager keeps its log in the user's temp
// folder (any letters: a profile may be named in any script): nobody is
// there to pass --log. When that log is taken, a log of its own beside it;
// when neither opens, none, said once: a log nobody asked for never stops
// the manager.
static FILE *OpenDefaultLog(char *path, size_t size) {
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    char folder[MAX_PATH * 3];
    if (n == 0 || n >= MAX_PATH) strcpy(folder, ".\\");
    else Utf8(temp, folder, sizeof folder);
    _snprintf(path, size, "%skovMngr.log", folder);
    path[size - 1] = 0;
    FILE *f = OpenPath(path, "a");
    if (f) return f;
    int error = errno;
    char first[MAX_PATH * 3];
    strcpy(first, path);
    _snprintf(path, size, "%skovMngr-%lu.log", folder, (unsigned long)GetCurrentProcessId());
    path[size - 1] = 0;
    f = OpenPath(path, "a");
    fprintf(text, "kovMngr: can not write the log %s (%s); %s%s\n", first, strerror(error),
            f ? "logging to " : "going on without a log", f ? path : "");
    if (!f) path[0] = 0;
    return f;
}

// The arguments as UTF-8, from the wide command line: the ANSI one turns
// letters outside its code page into '?'.
static char **Utf8Arguments(int *argc, char **argv) {
    typedef LPWSTR *(WINAPI * SplitFn)(LPCWSTR, int *);
    HMODULE shell = LoadLibraryA("shell32.dll");
    SplitFn split = shell ? (SplitFn)(void *)GetProcAddress(shell, "CommandLineToArgvW") : nullptr;
    int n = 0;
    LPWSTR *wide = split ? split(GetCommandLineW(), &n) : nullptr;
    if (!wide || n != *argc) return argv;
    char **out = (char **)calloc((size_t)n + 1, sizeof *out);
    for (int i = 0; out && i < n; i++) {
        int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        out[i] = (char *)malloc(size > 0 ? (size_t)size : 1);
        if (!out[i]) return argv;
        Utf8(wide[i], out[i], size > 0 ? (size_t)size : 1);
    }
    LocalFree(wide);
    return out ? out : argv;
}

// The library starts the manager from an application that has loaded
// zelupdm.dll; a manager started without arguments by anything else says so.
static DWORD LibraryParent() {
    DWORD self = GetCurrentProcessId(), parent = 0;
    HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (processes == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32 pe = {};
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32First(processes, &pe); ok; ok = Process32Next(processes, &pe))
        if (pe.th32ProcessID == self) parent = pe.th32ParentProcessID;
    CloseHandle(processes);
    if (!parent) return 0;
    HANDLE modules = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, parent);
    if (modules == INVALID_HANDLE_VALUE) return 0;
    MODULEENTRY32 me = {};
    me.dwSize = sizeof me;
    bool found = false;
    for (BOOL ok = Module32First(modules, &me); ok && !found; ok = Module32Next(modules, &me))
        found = !_stricmp(me.szModule, "zelupdm.dll");
    CloseHandle(modules);
    return found ? parent : 0;
}

int main(int argc, char **argv) {
    argv = Utf8Arguments(&argc, argv);
    Options &o = manager.options;
    bool help = false, onlyCapacity = false, version = false;
    if (!ParseOptions(argc, argv, &o, &help, &onlyCapacity, &version)) {
        fputs("run kovMngr.EXE --help for the options\n", stderr);
        return 1;
    }
    if (help) {
        fputs(usage, stdout);
        return 0;
    }
    if (version) {
        printf("kovMngr.EXE %s, the reference bandwidth manager of zelupdm.dll\n", ZELUPDM_VERSION);
        return 0;
    }

    // Taken before the window exists, so that of two managers started at
    // once only one goes on; the handle stays open until the process ends.
    HANDLE instance = CreateMutexA(nullptr, FALSE, MANAGER_INSTANCE_MUTEX);
    DWORD instanceError = GetLastError();
    if (!instance || instanceError == ERROR_ALREADY_EXISTS) {
        if (onlyCapacity) return HandOnCapacity(o.capacity);
        fprintf(stderr, "kovMngr: another manager already runs as \"%s\"%s\n", MANAGER_WINDOW_TITLE,
                o.capacity ? "; only --capacity alone can be handed to it" : "");
        return 2;
    }

    HANDLE handOnMapping = PublishHandOnToken(&manager.handOnToken);
    manager.startTick = manager.lastBusyTick = GetTickCount();
    manager.capacity.given = o.capacity;
    if (o.launched) manager.log = OpenDefaultLog(manager.logPath, sizeof manager.logPath);
    else if (o.logPath && strcmp(o.logPath, "-")) _snprintf(manager.logPath, sizeof manager.logPath, "%s", o.logPath);
    manager.logPath[sizeof manager.logPath - 1] = 0;
    if (o.logPath && !strcmp(o.logPath, "-")) manager.log = stderr;
    else if (!o.launched && manager.logPath[0] && !(manager.log = OpenOutput(manager.logPath, "w", "log")))
        return 1;
    FILE *csv = o.csvPath ? OpenOutput(o.csvPath, "w", "CSV") : nullptr;
    bool jsonOut = o.jsonPath && !strcmp(o.jsonPath, "-");
    FILE *json = jsonOut ? stdout : o.jsonPath ? OpenOutput(o.jsonPath, "w", "JSON") : nullptr;
    if ((o.csvPath && !csv) || (o.jsonPath && !json)) return 1;
    if (jsonOut) {
        o.quiet = true;
        text = stderr;
    }
    if (csv || json || o.timelinePath) {
        StartRecording(recording, manager.startTick, csv, json, o.capacity);
        recording.csvPath = o.csvPath;
        recording.jsonPath = o.jsonPath;
        recording.tolerancePercent = o.tolerancePercent;
        manager.recording = &recording;
    }
    // A first, empty picture at once: the file is writable, and a manager
    // killed before the first rewrite still leaves a valid one.
    if (o.timelinePath && !WriteTimelineFile(recording, o.timelinePath)) {
        WriteFailure *failed;
        uint32_t n = WriteFailures(&failed); // the reason as noted: errno is not kept that far
        fprintf(stderr, "kovMngr: can not write the timeline %s: %s\n", o.timelinePath,
                n ? failed[n - 1].reason : strerror(errno));
        return 1;
    }
    lastPicture = manager.startTick;
    finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    HINSTANCE module = GetModuleHandleA(nullptr);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = ManagerWndProc;
    wc.hInstance = module;
    wc.lpszClassName = "kovMngrWindow";
    RegisterClassA(&wc);
    // Top-level but never shown: the library finds it by title, which a
    // message-only window would hide from FindWindowA.
    manager.window = CreateWindowExA(0, wc.lpszClassName, MANAGER_WINDOW_TITLE, WS_OVERLAPPED, CW_USEDEFAULT,
                                     CW_USEDEFAULT, 300, 100, nullptr, nullptr, module, nullptr);
    if (!manager.window) {
        fprintf(stderr, "kovMngr: can not create the manager window (error %lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    AllowCopyDataFromAnyLevel(manager.window);
    StartSenders(manager.window);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    DWORD parent = o.launched ? LibraryParent() : 0;
    char started[64] = " with options";
    if (parent) _snprintf(started, sizeof started, " by the library, from process %lu", (unsigned long)parent);
    else if (o.launched) strcpy(started, " without arguments");
    LogLine(manager, "kovMngr %s started%s, capacity %lu B/s (0: learned), idle exit %lu s", ZELUPDM_VERSION, started,
            (unsigned long)o.capacity, (unsigned long)o.idleExitSeconds);
    if (o.capacity)
        fprintf(text, "kovMngr: managing a line of %lu B/s as \"%s\"\n", (unsigned long)o.capacity,
                MANAGER_WINDOW_TITLE);
    else
        fprintf(text, "kovMngr: managing a line of learned capacity as \"%s\"\n", MANAGER_WINDOW_TITLE);
    fflush(text);
    InitDisplay(manager);
    OpenLineRate();
    PollLine(GetTickCount());

    // The rounds run from this loop, not from WM_TIMER: anyone may send or
    // post a WM_TIMER, and a message that the system fails to hand over (a
    // WM_COPYDATA too large to copy) leaves Wine's timers for this thread
    // silent for good, while messages still arrive.
    bool metrics = o.metricsPath != nullptr;
    DWORD lastMetrics = GetTickCount() - ROUND_MS; // the first at once
    DWORD nextService = GetTickCount(), nextLine = nextService + LINE_MS;
    bool quit = false, handOverFailed = false;
    while (!quit) {
        DWORD now = GetTickCount();
        if ((int32_t)(now - nextLine) >= 0) {
            PollLine(now);
            nextLine = now + LINE_MS;
        }
        if ((int32_t)(now - nextService) >= 0) {
            if (TimeToQuit(now)) break;
            SendRequests(now);
            SampleLine(manager, GetTickCount());
            FlushQuietEvents(manager, GetTickCount());
            if (manager.recording) FlushRecording(recording, GetTickCount());
            if (metrics && GetTickCount() - lastMetrics >= ROUND_MS) {
                lastMetrics = GetTickCount();
                WriteMetrics(manager, o.metricsPath, lastMetrics);
            }
            SayWriteFailures();
            if (manager.options.timelinePath && GetTickCount() - lastPicture >= PICTURE_MS) WritePicture(GetTickCount());
            DrawTable(manager, GetTickCount());
            KeepFindable(manager.window);
            nextService = now + SERVICE_MS;
        }
        now = GetTickCount();
        int32_t wait = (int32_t)(nextService - now);
        if (wait < 0) wait = 0;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, (DWORD)wait, QS_ALLINPUT);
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
            LogLine(manager, "a message sent to the manager could not be handed over (GetMessageA fails on it); going on");
        }
    }
    StopSenders();
    StopPictureWriter();
    FlushQuietEvents(manager, GetTickCount(), true);
    DestroyWindow(manager.window);
    const char *reason = endReason.load();
    if (!reason) reason = "its message loop ended";
    PrintSummary(manager, text); // on a console, redraws the table where it stands first
    fprintf(text, "kovMngr: ended after %lu s: %s\n", (unsigned long)((GetTickCount() - manager.startTick) / 1000),
            reason);
    if (manager.recording) FlushRecording(recording, GetTickCount(), true);
    if (o.timelinePath) {
        bool written = WriteTimelineFile(recording, o.timelinePath);
        fprintf(text, "kovMngr: timeline %s %s\n", written ? "written to" : "could not be written to", o.timelinePath);
    }
    if (metrics) WriteMetrics(manager, o.metricsPath, GetTickCount());
    if (csv && fclose(csv)) NoteWriteFailure("CSV", o.csvPath, errno);
    if (json && json != stdout && fclose(json)) NoteWriteFailure("JSON", o.jsonPath, errno);
    if (json == stdout && (fflush(stdout) || ferror(stdout))) NoteWriteFailure("JSON", "-", errno);
    if (stopRate) stopRate();
    LogLine(manager, "kovMngr ended after %lu s: %s", (unsigned long)((GetTickCount() - manager.startTick) / 1000),
            reason);
    if (manager.log && manager.log != stderr && fclose(manager.log)) NoteWriteFailure("log", manager.logPath, errno);
    // Every file that could not be written, with the reason; the exit code says it too.
    WriteFailure *failed;
    for (uint32_t i = 0, n = WriteFailures(&failed); i < n; i++) {
        if (!failed[i].said) fprintf(stderr, "kovMngr: can not write the %s %s: %s\n", failed[i].what, failed[i].path,
                                     failed[i].reason);
        fprintf(text, "MANAGER write_failed=%s file=\"%s\" reason=\"%s\"\n", failed[i].what, failed[i].path,
                failed[i].reason);
    }
    fflush(stdout);
    fflush(stderr);
    SetEvent(finished);
    if (handOnMapping) CloseHandle(handOnMapping);
    CloseHandle(instance);
    return WriteFailures(&failed) ? 1 : 0;
}
