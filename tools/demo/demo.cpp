// Demo application: starts managed mode, runs several downloads on threads of
// its own through the managed calls and shows how each one fares.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <zelupdm.h>

constexpr uint32_t MAX_DOWNLOADS = 8;
constexpr uint32_t MAX_EVENTS = 32;
constexpr uint32_t EVENT_CHARS = 120;
constexpr int BAR_CHARS = 20;

constexpr uint32_t RATE_WINDOW = 7;   // byte counts kept per download, one per refresh: 3 s
constexpr uint64_t STALL_MS = 2000;   // no bytes this long while running: stalled
constexpr uint32_t CHECK_HANDLE = 0x100;
constexpr uint32_t CHECK_BYTES = 512;

enum DownloadState : int32_t { DL_WAITING, DL_RUNNING, DL_DONE };

struct Download {
    uint32_t handle;
    uint32_t bytes;
    uint32_t rate;
    bool published;                  // zelManagedPreparePublished rather than zelManagedUpdate
    DWORD delayMs;                   // staggered starts make "newest" mean something
    std::atomic<int32_t> state{DL_WAITING}; // written by the download's thread
    std::atomic<int32_t> result{0};         // written by the download's thread before state DL_DONE
    std::atomic<int32_t> stopped{0};        // likewise: it ended because this program stopped it
    // The main thread's own view of its progress, for the rate and the stall.
    uint64_t seenMs[RATE_WINDOW];
    uint32_t seenBytes[RATE_WINDOW];
    uint32_t seenCount;
    uint64_t grewMs; // when its byte count last grew
};

// What the main thread makes of a download at one refresh.
struct Progress {
    uint32_t got;
    uint32_t rate;   // B/s over the last few seconds
    uint32_t toGoS;  // 0: unknown or none
    bool measured;   // false while it has run too briefly for a rate
    char state[48];
};

struct Options {
    const char *name = "demo";
    int32_t threshold = 30;
    int32_t sampleInterval = 3;
    uint32_t downloads = 3;
    uint32_t bytes = 32000;
    uint32_t rate = 1600;
    uint32_t published = 1; // how many of the last downloads go through zelManagedPreparePublished
    uint32_t staggerMs = 400;
    uint32_t maxSeconds = 50;
    uint64_t sinceMs = 0; // the run's start, milliseconds since 1970 (UTC); 0: this program's start
    bool plain = false;
};

struct App {
    Options options;
    Download downloads[MAX_DOWNLOADS];
    std::atomic<uint32_t> notifications{0}; // written by the library's poll thread
    std::atomic<int32_t> lineUp{1};         // written by the library's poll thread
    std::atomic<int32_t> stopRequested{0};  // written by the console's control thread
    std::atomic<int32_t> ending{0};         // written by the main thread: no download starts now
    CRITICAL_SECTION eventLock;             // guards events and eventCount
    char events[MAX_EVENTS][EVENT_CHARS];
    uint32_t eventCount;
    uint64_t startMs; // the time base of every line printed: the run's start
};

static App app;

// Milliseconds since 1970 (UTC), the clock that the demo's script and the
// manager share.
static uint64_t UnixMs() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    return (t - 116444736000000000ull) / 10000u;
}

static uint64_t RunMs() {
    uint64_t now = UnixMs();
    return now > app.startMs ? now - app.startMs : 0;
}

// "[appA  12.345s] ", seconds since the run began. To the millisecond, so
// that a reader merging this with the manager's lines can put each after
// its cause even within one tenth.
static int Stamp(char *out, size_t size) {
    uint64_t ms = RunMs();
    int n = _snprintf(out, size, "[%s %3lu.%03lus] ", app.options.name, (unsigned long)(ms / 1000),
                      (unsigned long)(ms % 1000));
    return n < 0 ? 0 : n;
}

static bool onConsole;
static COORD blockOrigin;

// Lines from any thread go through here. On a console the main thread
// prints them, so that they never tear the progress block; otherwise each
// is printed as it happens, so that lines merged with other programs' stay
// in time order.
static void AddEvent(const char *format, ...) {
    EnterCriticalSection(&app.eventLock);
    char *slot = app.events[app.eventCount % MAX_EVENTS];
    int used = Stamp(slot, EVENT_CHARS);
    va_list args;
    va_start(args, format);
    _vsnprintf(slot + used, EVENT_CHARS - used, format, args);
    va_end(args);
    slot[EVENT_CHARS - 1] = 0;
    app.eventCount++;
    if (!onConsole) {
        printf("%s\n", slot);
        fflush(stdout);
    }
    LeaveCriticalSection(&app.eventLock);
}

static int32_t ZELUPDM_CALL OnLineChange(int32_t code, int32_t speed, uint32_t context) {
    App *self = (App *)(uintptr_t)context;
    if (code != NOTIFY_LINE_CHANGE) return 0;
    self->notifications++;
    self->lineUp.store(speed != 0);
    if (speed) AddEvent("line change: up at %ld", (long)speed);
    else AddEvent("line change: down");
    return 0;
}

// Ctrl+C ends the run early but in order: the main loop ends the downloads,
// then managed mode, and prints how far each download came.
static BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    app.stopRequested.store(1);
    return TRUE;
}

static const char *ResultText(int32_t result) {
    switch (result) {
    case 0: return "complete";
    case MANAGED_ERR_CANCELLED: return "cut short by the manager";
    case MANAGED_ERR_NO_RECORD: return "not run: no tracking record";
    case -1: case -2: return "cut short by the update library";
    default: return "failed";
    }
}

static const char *DownloadText(const Download &d) {
    return d.stopped.load() ? "unfinished: stopped" : ResultText(d.result.load());
}

// The update library is loaded already, as zelupdm.dll imports it; its byte
// count is what the progress shows, and its cancel is how this program ends
// its own downloads when it is stopped.
typedef uint32_t(__stdcall *BytesFn)(uint32_t);
typedef int32_t(__stdcall *CancelFn)(uint32_t, uint32_t);
static BytesFn bytesReceived;
static CancelFn cancelUpdate;

static uint32_t BytesOf(uint32_t handle) { return bytesReceived ? bytesReceived(handle) : 0; }

static DWORD WINAPI RunDownload(void *param) {
    Download *d = (Download *)param;
    Sleep(d->delayMs);
    if (app.ending.load()) return 0; // stopped before it began: it stays waiting
    d->state.store(DL_RUNNING);
    AddEvent("download %lu started: %lu bytes at %lu B/s%s", (unsigned long)(d->handle & 0xFF),
             (unsigned long)d->bytes, (unsigned long)d->rate, d->published ? ", published" : "");
    int32_t result = d->published ? zelManagedPreparePublished(d->handle, d->bytes, d->rate)
                                  : zelManagedUpdate(d->handle, d->bytes, d->rate);
    d->result.store(result);
    // The update library's own cancellation result while this program ends
    // its downloads is its doing, not the manager's.
    d->stopped.store(app.ending.load() && result != 0 && result != MANAGED_ERR_CANCELLED);
    d->state.store(DL_DONE);
    uint32_t got = BytesOf(d->handle);
    AddEvent("download %lu: %ld, %s at %lu/%lu B (%lu%%)", (unsigned long)(d->handle & 0xFF), (long)result,
             DownloadText(*d), (unsigned long)got, (unsigned long)d->bytes,
             (unsigned long)(d->bytes ? (uint64_t)got * 100 / d->bytes : 0));
    return 0;
}

// Keeps the last few byte counts of a running download and says what is
// true of it now: its rate over them, the time it still needs at that
// rate, and whether bytes still arrive.
static Progress Observe(Download &d, uint64_t now) {
    Progress p = {};
    p.got = BytesOf(d.handle);
    int32_t state = d.state.load();
    if (state != DL_RUNNING) {
        strcpy(p.state, state == DL_WAITING ? "waiting" : DownloadText(d));
        return p;
    }
    if (!d.seenCount || p.got > d.seenBytes[(d.seenCount - 1) % RATE_WINDOW]) d.grewMs = now;
    d.seenMs[d.seenCount % RATE_WINDOW] = now;
    d.seenBytes[d.seenCount % RATE_WINDOW] = p.got;
    d.seenCount++;
    uint32_t oldest = d.seenCount > RATE_WINDOW ? d.seenCount - RATE_WINDOW : 0;
    uint64_t span = now - d.seenMs[oldest % RATE_WINDOW];
    p.measured = span >= 400;
    if (p.measured) p.rate = (uint32_t)((uint64_t)(p.got - d.seenBytes[oldest % RATE_WINDOW]) * 1000 / span);
    if (p.rate && p.got < d.bytes) p.toGoS = (uint32_t)(((uint64_t)(d.bytes - p.got) + p.rate - 1) / p.rate);
    uint64_t still = now - d.grewMs;
    if (!app.lineUp.load()) strcpy(p.state, "stalled: line down");
    else if (still >= STALL_MS)
        _snprintf(p.state, sizeof p.state, "stalled: no bytes for %lu s", (unsigned long)(still / 1000));
    else strcpy(p.state, "running");
    if (!app.lineUp.load() || still >= STALL_MS) p.rate = 0, p.toGoS = 0;
    return p;
}

static void FormatProgress(const Download &d, const Progress &p, char *line, size_t size) {
    int filled = d.bytes ? (int)((uint64_t)p.got * BAR_CHARS / d.bytes) : 0;
    if (filled > BAR_CHARS) filled = BAR_CHARS;
    char bar[BAR_CHARS + 1];
    for (int i = 0; i < BAR_CHARS; i++) bar[i] = i < filled ? '#' : '.';
    bar[BAR_CHARS] = 0;
    char toGo[24] = "";
    if (p.toGoS) _snprintf(toGo, sizeof toGo, "%4lu s to go", (unsigned long)p.toGoS);
    _snprintf(line, size, "  download %lu [%s] %6lu/%lu bytes %5lu B/s %-12s %s", (unsigned long)(d.handle & 0xFF),
              bar, (unsigned long)p.got, (unsigned long)d.bytes, (unsigned long)p.rate, toGo, p.state);
}

static void PrintEvents(uint32_t *printed) {
    EnterCriticalSection(&app.eventLock);
    for (; *printed < app.eventCount; (*printed)++)
        if (onConsole && app.eventCount - *printed <= MAX_EVENTS) printf("%s\n", app.events[*printed % MAX_EVENTS]);
    LeaveCriticalSection(&app.eventLock);
}

// "all": the downloads and the update check together, as the
// manager counts this application's bytes, and the time until the last
// running download ends at its own rate.
static void PrintTotal(const Progress *p, uint32_t checkBytes) {
    uint64_t got = checkBytes, size = CHECK_BYTES, rate = 0;
    uint32_t running = 0, stalled = 0, toGoS = 0;
    bool measured = false;
    for (uint32_t i = 0; i < app.options.downloads; i++) {
        const Download &d = app.downloads[i];
        got += p[i].got;
        measured = measured || p[i].measured;
        // One cut short or failed needs no more: what it got is its size now.
        // One that this program stopped is unfinished, as its size says.
        size += d.state.load() == DL_DONE && !d.stopped.load() ? p[i].got : d.bytes;
        rate += p[i].rate;
        if (d.state.load() == DL_RUNNING) running++;
        if (!strncmp(p[i].state, "stalled", 7)) stalled++;
        if (p[i].toGoS > toGoS) toGoS = p[i].toGoS;
    }
    char stamp[64], at[32] = "", toGo[32] = "", still[32] = "";
    Stamp(stamp, sizeof stamp);
    if (measured) _snprintf(at, sizeof at, ", %lu B/s", (unsigned long)rate);
    if (toGoS) _snprintf(toGo, sizeof toGo, ", %lu s to go", (unsigned long)toGoS);
    if (stalled) _snprintf(still, sizeof still, " (%lu stalled)", (unsigned long)stalled);
    printf("%sall: %lu%% %lu/%lu B%s, %lu running%s%s\n", stamp,
           (unsigned long)(size ? got * 100 / size : 0), (unsigned long)got, (unsigned long)size, at,
           (unsigned long)running, still, toGo);
}

// On a console: events scroll above a progress block redrawn in place.
// Otherwise: events as they come and one progress line per download every
// two seconds, each with its rate, its time to go and its state in words,
// short enough that a stamped line fits 80 columns.
static void Refresh(uint32_t *printed, bool final, uint32_t checkBytes) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    static DWORD lastPlain;
    char line[200];
    Progress p[MAX_DOWNLOADS];
    if (onConsole) {
        uint64_t now = RunMs();
        for (uint32_t i = 0; i < app.options.downloads; i++) p[i] = Observe(app.downloads[i], now);
        SetConsoleCursorPosition(out, blockOrigin);
        CONSOLE_SCREEN_BUFFER_INFO info;
        GetConsoleScreenBufferInfo(out, &info);
        int width = info.dwSize.X - 1;
        for (uint32_t i = 0; i < app.options.downloads; i++) printf("%-*s\n", width, "");
        SetConsoleCursorPosition(out, blockOrigin);
        PrintEvents(printed);
        fflush(stdout);
        GetConsoleScreenBufferInfo(out, &info);
        blockOrigin = info.dwCursorPosition;
        for (uint32_t i = 0; i < app.options.downloads; i++) {
            FormatProgress(app.downloads[i], p[i], line, sizeof line);
            printf("%-*.*s\n", width, width, line);
        }
        fflush(stdout);
        GetConsoleScreenBufferInfo(out, &info);
        int rows = (int)app.options.downloads;
        blockOrigin.X = 0;
        blockOrigin.Y = (SHORT)(info.dwCursorPosition.Y >= rows ? info.dwCursorPosition.Y - rows : 0);
        return;
    }
    PrintEvents(printed);
    // Under the events' lock, so that no event comes between what a line
    // says and its stamp.
    EnterCriticalSection(&app.eventLock);
    uint64_t now = RunMs();
    for (uint32_t i = 0; i < app.options.downloads; i++) p[i] = Observe(app.downloads[i], now);
    DWORD tick = GetTickCount();
    if (final || tick - lastPlain >= 2000) {
        lastPlain = tick;
        for (uint32_t i = 0; i < app.options.downloads; i++) {
            const Download &d = app.downloads[i];
            int n = Stamp(line, sizeof line);
            char rate[32] = "";
            if (p[i].measured) _snprintf(rate, sizeof rate, ", %lu B/s", (unsigned long)p[i].rate);
            int m = _snprintf(line + n, sizeof line - n, "progress %lu: %lu%% %lu/%lu B%s, %s",
                              (unsigned long)(d.handle & 0xFF),
                              (unsigned long)(d.bytes ? (uint64_t)p[i].got * 100 / d.bytes : 0),
                              (unsigned long)p[i].got, (unsigned long)d.bytes, rate, p[i].state);
            if (m > 0 && p[i].toGoS)
                _snprintf(line + n + m, sizeof line - n - m, ", %lu s to go", (unsigned long)p[i].toGoS);
            line[sizeof line - 1] = 0;
            printf("%s\n", line);
        }
        PrintTotal(p, checkBytes);
    }
    LeaveCriticalSection(&app.eventLock);
    fflush(stdout);
}

static const char usage[] =
    "usage: zelupdm-demo [--name NAME] [--threshold 1-100] [--interval 3-8] [--downloads 1-8]\n"
    "                    [--bytes N] [--rate B/s] [--published N] [--stagger MS] [--max-seconds S]\n"
    "                    [--since-ms UNIX_MS] [--plain]\n"
    "Runs downloads in managed mode beside a manager; Ctrl+C stops it in order.\n";

// False for a wrong command line; *help for --help, as the manager takes it.
static bool ParseOptions(int argc, char **argv, Options *o, bool *help) {
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--help") || !strcmp(a, "-h") || !strcmp(a, "/?")) { *help = true; return true; }
        if (!strcmp(a, "--plain")) { o->plain = true; continue; }
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        uint32_t n = (uint32_t)strtoul(v, nullptr, 10);
        if (!strcmp(a, "--name")) o->name = v;
        else if (!strcmp(a, "--threshold")) o->threshold = atoi(v);
        else if (!strcmp(a, "--interval")) o->sampleInterval = atoi(v);
        else if (!strcmp(a, "--downloads")) o->downloads = n;
        else if (!strcmp(a, "--bytes")) o->bytes = n;
        else if (!strcmp(a, "--rate")) o->rate = n;
        else if (!strcmp(a, "--published")) o->published = n;
        else if (!strcmp(a, "--stagger")) o->staggerMs = n;
        else if (!strcmp(a, "--max-seconds")) o->maxSeconds = n;
        else if (!strcmp(a, "--since-ms")) o->sinceMs = _strtoui64(v, nullptr, 10);
        else return false;
    }
    return o->downloads >= 1 && o->downloads <= MAX_DOWNLOADS;
}

static const char *SummaryState(const Download &d) {
    if (d.state.load() != DL_DONE || d.stopped.load()) return "unfinished";
    if (d.result.load() == 0) return "complete";
    return d.result.load() == MANAGED_ERR_CANCELLED ? "cut" : "failed";
}

// Cuts short the downloads still running, through the update library as
// the application's own stop, and waits for them to end: the final total
// that zelManagedStop then reports is what they came to, to the byte.
// Repeated, since a cancel reaches only a call already inside the library.
static bool EndDownloads(HANDLE *threads, uint32_t count) {
    app.ending.store(1);
    for (int round = 0; round < 100; round++) {
        for (uint32_t i = 0; i < count; i++)
            if (app.downloads[i].state.load() == DL_RUNNING && cancelUpdate) cancelUpdate(app.downloads[i].handle, 0);
        if (WaitForMultipleObjects(count, threads, TRUE, 100) == WAIT_OBJECT_0) return true;
    }
    return false;
}

int main(int argc, char **argv) {
    bool help = false;
    if (!ParseOptions(argc, argv, &app.options, &help)) {
        fputs(usage, stderr);
        return 2;
    }
    if (help) {
        fputs(usage, stdout);
        return 0;
    }
    const Options &o = app.options;
    InitializeCriticalSection(&app.eventLock);
    app.startMs = o.sinceMs ? o.sinceMs : UnixMs();
    CONSOLE_SCREEN_BUFFER_INFO info;
    onConsole = !o.plain && GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info);
    HMODULE updateLibrary = GetModuleHandleA("zelupd.dll");
    bytesReceived = (BytesFn)(void *)GetProcAddress(updateLibrary, "zelGetBytesReceived");
    cancelUpdate = (CancelFn)(void *)GetProcAddress(updateLibrary, "zelCancelUpdate");
    SetConsoleCtrlHandler(OnControl, TRUE);

    // Every line goes through the events, so that the callback's lines
    // during the start come out in the order they happened.
    uint32_t printed = 0;
    ManagedSettings settings = {o.threshold, o.sampleInterval, o.name, (uint32_t)(uintptr_t)&app, OnLineChange};
    int32_t started = zelManagedStart(&settings);
    if (started != 0) {
        AddEvent("zelManagedStart: %ld, managed mode is down", (long)started);
        PrintEvents(&printed);
        printf("DEMO name=%s started=0\n", o.name);
        return 1;
    }
    AddEvent("managed mode up: threshold %ld%%, every %ld s, line %ld bit/s", (long)settings.threshold,
             (long)settings.sampleInterval, (long)zelManagedGetModemSpeed());
    // The check moves bytes too, and the manager counts them with the
    // downloads': the summary names it beside them.
    int32_t available = zelManagedIsUpdateAvailable(CHECK_HANDLE, CHECK_BYTES);
    uint32_t checkBytes = BytesOf(CHECK_HANDLE);
    AddEvent("update check: %lu of %lu bytes, update available: %s (%ld)", (unsigned long)checkBytes,
             (unsigned long)CHECK_BYTES, available == 1 ? "yes" : "no", (long)available);
    PrintEvents(&printed);
    fflush(stdout);

    HANDLE threads[MAX_DOWNLOADS];
    for (uint32_t i = 0; i < o.downloads; i++) {
        Download &d = app.downloads[i];
        d.handle = 0x101 + i;
        d.bytes = o.bytes;
        d.rate = o.rate;
        d.published = i + o.published >= o.downloads;
        d.delayMs = i * o.staggerMs;
        threads[i] = CreateThread(nullptr, 0, RunDownload, &d, 0, nullptr);
    }

    // The progress block starts below what has been printed so far.
    if (onConsole && GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        blockOrigin = info.dwCursorPosition;
    DWORD deadline = GetTickCount() + o.maxSeconds * 1000u;
    bool allDone = false;
    while (!allDone && !app.stopRequested.load() && (int32_t)(GetTickCount() - deadline) < 0) {
        allDone = WaitForMultipleObjects(o.downloads, threads, TRUE, 500) == WAIT_OBJECT_0;
        Refresh(&printed, false, checkBytes);
    }
    if (!allDone && app.stopRequested.load()) AddEvent("stopped by Ctrl+C");
    else if (!allDone) AddEvent("stopped: its %lu s are up", (unsigned long)o.maxSeconds);
    // Stopped early: the downloads end before managed mode does, so that the
    // manager hears the bytes that this program counts.
    if (!allDone && !EndDownloads(threads, o.downloads)) AddEvent("a download did not end within 10 s");
    zelManagedStop();
    Refresh(&printed, true, checkBytes);

    uint32_t completed = 0, cancelled = 0, other = 0, bytes = checkBytes;
    for (uint32_t i = 0; i < o.downloads; i++) {
        const Download &d = app.downloads[i];
        bytes += BytesOf(d.handle);
        if (d.state.load() != DL_DONE) other++;
        else if (d.result.load() == 0) completed++;
        else if (d.result.load() == MANAGED_ERR_CANCELLED) cancelled++;
        else other++;
    }
    // One line per download, for the summary: how far each came.
    for (uint32_t i = 0; i < o.downloads; i++) {
        const Download &d = app.downloads[i];
        printf("DEMO download=%lu name=%s result=%ld bytes=%lu size=%lu state=%s\n", (unsigned long)(d.handle & 0xFF),
               o.name, d.state.load() == DL_DONE ? (long)d.result.load() : 1L, (unsigned long)BytesOf(d.handle),
               (unsigned long)d.bytes, SummaryState(d));
    }
    // bytes: the downloads' and the check's, as the manager counts them.
    // Two lines, each of which fits 80 columns.
    printf("DEMO name=%s started=1 downloads=%lu completed=%lu cancelled=%lu other=%lu\n", o.name,
           (unsigned long)o.downloads, (unsigned long)completed, (unsigned long)cancelled, (unsigned long)other);
    printf("DEMO name=%s bytes=%lu check=%lu notifications=%lu\n", o.name, (unsigned long)bytes,
           (unsigned long)checkBytes, (unsigned long)app.notifications.load());
    fflush(stdout);
    return allDone ? 0 : 3;
}
