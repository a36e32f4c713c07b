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

enum DownloadState : int32_t { DL_WAITING, DL_RUNNING, DL_DONE };

struct Download {
    uint32_t handle;
    uint32_t bytes;
    uint32_t rate;
    bool published;                  // zelManagedPreparePublished rather than zelManagedUpdate
    DWORD delayMs;                   // staggered starts make "newest" mean something
    std::atomic<int32_t> state{DL_WAITING}; // written by the download's thread
    std::atomic<int32_t> result{0};         // written by the download's thread before state DL_DONE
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

// "[appA  12.3s] ", seconds since the run began.
static int Stamp(char *out, size_t size) {
    uint64_t now = UnixMs();
    uint64_t ms = now > app.startMs ? now - app.startMs : 0;
    int n = _snprintf(out, size, "[%s %3lu.%lus] ", app.options.name, (unsigned long)(ms / 1000),
                      (unsigned long)(ms % 1000 / 100));
    return n < 0 ? 0 : n;
}

// Lines from any thread go through here; the main thread prints them, so
// they never tear the progress display.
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
    LeaveCriticalSection(&app.eventLock);
}

static int32_t ZELUPDM_CALL OnLineChange(int32_t code, int32_t speed, uint32_t context) {
    App *self = (App *)(uintptr_t)context;
    if (code != NOTIFY_LINE_CHANGE) return 0;
    self->notifications++;
    if (speed) AddEvent("line change: up at %ld", (long)speed);
    else AddEvent("line change: down");
    return 0;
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

// The update library is loaded already, as zelupdm.dll imports it; its byte
// count is what the progress shows.
typedef uint32_t(__stdcall *BytesFn)(uint32_t);
static BytesFn bytesReceived;

static uint32_t BytesOf(const Download &d) { return bytesReceived ? bytesReceived(d.handle) : 0; }

static DWORD WINAPI RunDownload(void *param) {
    Download *d = (Download *)param;
    Sleep(d->delayMs);
    d->state.store(DL_RUNNING);
    AddEvent("download %lu started: %lu bytes at %lu B/s%s", (unsigned long)(d->handle & 0xFF),
             (unsigned long)d->bytes, (unsigned long)d->rate, d->published ? ", published" : "");
    int32_t result = d->published ? zelManagedPreparePublished(d->handle, d->bytes, d->rate)
                                  : zelManagedUpdate(d->handle, d->bytes, d->rate);
    d->result.store(result);
    d->state.store(DL_DONE);
    uint32_t got = BytesOf(*d);
    AddEvent("download %lu: %ld, %s at %lu/%lu B (%lu%%)", (unsigned long)(d->handle & 0xFF), (long)result,
             ResultText(result), (unsigned long)got, (unsigned long)d->bytes,
             (unsigned long)(d->bytes ? (uint64_t)got * 100 / d->bytes : 0));
    return 0;
}

static const char *StateText(const Download &d) {
    int32_t state = d.state.load();
    if (state == DL_WAITING) return "waiting";
    if (state == DL_RUNNING) return "running";
    return ResultText(d.result.load());
}

static void FormatProgress(const Download &d, char *line, size_t size) {
    uint32_t got = BytesOf(d);
    int filled = d.bytes ? (int)((uint64_t)got * BAR_CHARS / d.bytes) : 0;
    if (filled > BAR_CHARS) filled = BAR_CHARS;
    char bar[BAR_CHARS + 1];
    for (int i = 0; i < BAR_CHARS; i++) bar[i] = i < filled ? '#' : '.';
    bar[BAR_CHARS] = 0;
    _snprintf(line, size, "  download %lu [%s] %6lu/%lu bytes  %s", (unsigned long)(d.handle & 0xFF), bar,
              (unsigned long)got, (unsigned long)d.bytes, StateText(d));
}

static bool onConsole;
static COORD blockOrigin;

static void PrintEvents(uint32_t *printed) {
    EnterCriticalSection(&app.eventLock);
    for (; *printed < app.eventCount; (*printed)++)
        if (app.eventCount - *printed <= MAX_EVENTS) printf("%s\n", app.events[*printed % MAX_EVENTS]);
    LeaveCriticalSection(&app.eventLock);
}

// On a console: events scroll above a progress block redrawn in place.
// Otherwise: events as they come and one progress line every two seconds.
static void Refresh(uint32_t *printed, bool final) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    static DWORD lastPlain;
    char line[160];
    if (onConsole) {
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
            FormatProgress(app.downloads[i], line, sizeof line);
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
    DWORD now = GetTickCount();
    // One line per download, so that each stays short and says its state
    // in words.
    if (final || now - lastPlain >= 2000) {
        lastPlain = now;
        for (uint32_t i = 0; i < app.options.downloads; i++) {
            const Download &d = app.downloads[i];
            uint32_t got = BytesOf(d);
            int n = Stamp(line, sizeof line);
            _snprintf(line + n, sizeof line - n, "progress %lu: %lu of %lu bytes (%lu%%), %s",
                      (unsigned long)(d.handle & 0xFF), (unsigned long)got, (unsigned long)d.bytes,
                      (unsigned long)(d.bytes ? (uint64_t)got * 100 / d.bytes : 0), StateText(d));
            line[sizeof line - 1] = 0;
            printf("%s\n", line);
        }
    }
    fflush(stdout);
}

static bool ParseOptions(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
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

int main(int argc, char **argv) {
    if (!ParseOptions(argc, argv, &app.options)) {
        fprintf(stderr,
                "usage: zelupdm-demo [--name NAME] [--threshold 1-100] [--interval 3-8] [--downloads 1-8]\n"
                "                    [--bytes N] [--rate B/s] [--published N] [--stagger MS] [--max-seconds S]\n"
                "                    [--since-ms UNIX_MS] [--plain]\n");
        return 2;
    }
    const Options &o = app.options;
    InitializeCriticalSection(&app.eventLock);
    app.startMs = o.sinceMs ? o.sinceMs : UnixMs();
    CONSOLE_SCREEN_BUFFER_INFO info;
    onConsole = !o.plain && GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info);
    bytesReceived = (BytesFn)(void *)GetProcAddress(GetModuleHandleA("zelupd.dll"), "zelGetBytesReceived");

    ManagedSettings settings = {o.threshold, o.sampleInterval, o.name, (uint32_t)(uintptr_t)&app, OnLineChange};
    int32_t started = zelManagedStart(&settings);
    if (started != 0) {
        char stamp[64];
        Stamp(stamp, sizeof stamp);
        printf("%szelManagedStart: %ld, managed mode is down\n", stamp, (long)started);
        printf("DEMO name=%s started=0\n", o.name);
        return 1;
    }
    char stamp[64];
    Stamp(stamp, sizeof stamp);
    printf("%smanaged mode up: threshold %ld%%, every %ld s, line %ld bit/s\n", stamp,
           (long)settings.threshold, (long)settings.sampleInterval, (long)zelManagedGetModemSpeed());
    int32_t available = zelManagedIsUpdateAvailable(0x100, 512);
    Stamp(stamp, sizeof stamp);
    printf("%supdate available: %s (%ld)\n", stamp, available == 1 ? "yes" : "no", (long)available);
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
    uint32_t printed = 0;
    DWORD deadline = GetTickCount() + o.maxSeconds * 1000u;
    bool allDone = false;
    while (!allDone && (int32_t)(GetTickCount() - deadline) < 0) {
        allDone = WaitForMultipleObjects(o.downloads, threads, TRUE, 500) == WAIT_OBJECT_0;
        Refresh(&printed, false);
    }
    zelManagedStop();
    Refresh(&printed, true);

    uint32_t completed = 0, cancelled = 0, other = 0, bytes = 0;
    for (uint32_t i = 0; i < o.downloads; i++) {
        const Download &d = app.downloads[i];
        bytes += BytesOf(d);
        if (d.state.load() != DL_DONE) other++;
        else if (d.result.load() == 0) completed++;
        else if (d.result.load() == MANAGED_ERR_CANCELLED) cancelled++;
        else other++;
    }
    // One line per download, for the summary: how far each came.
    for (uint32_t i = 0; i < o.downloads; i++) {
        const Download &d = app.downloads[i];
        printf("DEMO download=%lu name=%s result=%ld bytes=%lu size=%lu state=%s\n", (unsigned long)(d.handle & 0xFF),
               o.name, d.state.load() == DL_DONE ? (long)d.result.load() : 1L, (unsigned long)BytesOf(d),
               (unsigned long)d.bytes, d.state.load() == DL_DONE ? (d.result.load() == 0 ? "complete"
                                                                : d.result.load() == MANAGED_ERR_CANCELLED ? "cut"
                                                                                                           : "failed")
                                                                : "unfinished");
    }
    printf("DEMO name=%s started=1 downloads=%lu completed=%lu cancelled=%lu other=%lu bytes=%lu notifications=%lu\n",
           o.name, (unsigned long)o.downloads, (unsigned long)completed, (unsigned long)cancelled,
           (unsigned long)other, (unsigned long)bytes, (unsigned long)app.notifications.load());
    fflush(stdout);
    // Downloads still running past the limit end with the process.
    return allDone ? 0 : 3;
}
