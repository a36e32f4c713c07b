// The files the manager writes: paths by their Unicode names, the log and
// its rotation, the opening of every file at the start, the failures of
// writes said once, and the picture's writer thread.
#include "manager.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <atomic>

#include "record.h"

namespace {

bool Widen(const char *path, wchar_t *out, int size)
{
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out, size) > 0;
}

void Utf8(const wchar_t *wide, char *out, size_t size)
{
    if (!WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(size), nullptr, nullptr))
        out[0] = 0;
}

// Written by the manager's thread and by the picture's writer, under
// failuresLock; an entry is published by the count once it is filled, so
// that the readers (the manager's thread only) need no lock.
WriteFailure failures[MAX_WRITE_FAILURES];
std::atomic<uint32_t> failureCount{0};
SRWLOCK failuresLock = SRWLOCK_INIT;

} // namespace

FILE *OpenPath(const char *path, const char *mode)
{
    wchar_t wide[MAX_PATH * 2], wideMode[8];
    if (!Widen(path, wide, MAX_PATH * 2) || !Widen(mode, wideMode, 8)) {
        errno = EINVAL;
        return nullptr;
    }
    return _wfopen(wide, wideMode);
}

bool MovePath(const char *from, const char *to)
{
    wchar_t a[MAX_PATH * 2], b[MAX_PATH * 2];
    return Widen(from, a, MAX_PATH * 2) && Widen(to, b, MAX_PATH * 2) && MoveFileExW(a, b, MOVEFILE_REPLACE_EXISTING);
}

void DeletePath(const char *path)
{
    wchar_t wide[MAX_PATH * 2];
    if (Widen(path, wide, MAX_PATH * 2))
        DeleteFileW(wide);
}

void ClockText(char *out, size_t size)
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    _snprintf(out, size, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
              t.wMilliseconds);
    out[size - 1] = 0;
}

// Said once per file: the first failure of each is the one kept.
void NoteWriteFailure(const char *what, const char *path, int error)
{
    AcquireSRWLockExclusive(&failuresLock);
    uint32_t n = failureCount.load();
    bool known = false;
    for (uint32_t i = 0; i < n; i++)
        known = known || !strcmp(failures[i].what, what);
    if (!known && n < MAX_WRITE_FAILURES) {
        WriteFailure &f = failures[n];
        f.what = what;
        _snprintf(f.path, sizeof f.path, "%s", path ? path : "?");
        f.path[sizeof f.path - 1] = 0;
        _snprintf(f.reason, sizeof f.reason, "%s", strerror(error ? error : EIO));
        f.reason[sizeof f.reason - 1] = 0;
        f.said = false;
        failureCount.store(n + 1);
    }
    ReleaseSRWLockExclusive(&failuresLock);
}

bool CheckWritten(FILE *f, const char *what, const char *path)
{
    if (!f || !ferror(f))
        return true;
    NoteWriteFailure(what, path, errno);
    return false;
}

uint32_t WriteFailures(WriteFailure **out)
{
    *out = failures;
    return failureCount.load();
}

void SayWriteFailures(Manager &m)
{
    WriteFailure *f;
    uint32_t n = WriteFailures(&f);
    for (uint32_t i = 0; i < n; i++) {
        if (f[i].said)
            continue;
        f[i].said = true;
        AddEvent(m, "can not write the %s %s: %s", f[i].what, f[i].path, f[i].reason);
        if (!m.display.out || m.display.onConsole)
            fprintf(stderr, "kovMngr: can not write the %s %s: %s\n", f[i].what, f[i].path, f[i].reason);
    }
}

void PrintWriteFailures(FILE *to)
{
    WriteFailure *f;
    uint32_t n = WriteFailures(&f);
    for (uint32_t i = 0; i < n; i++) {
        if (!f[i].said)
            fprintf(stderr, "kovMngr: can not write the %s %s: %s\n", f[i].what, f[i].path, f[i].reason);
        fprintf(to, "MANAGER write_failed=%s file=\"%s\" reason=\"%s\"\n", f[i].what, f[i].path, f[i].reason);
    }
}

namespace {

// The log keeps its size bound by moving a full file to FILE.1 and starting
// again, so a manager that runs for weeks keeps at most twice the bound.
void RotateLog(Manager &m)
{
    Files &f = m.files;
    if (!m.options.logLimit || f.log == stderr || !f.logPath[0])
        return;
    long size = ftell(f.log);
    if (size < 0 || static_cast<uint32_t>(size) < m.options.logLimit)
        return;
    fclose(f.log);
    char old[MAX_PATH * 3 + 2];
    _snprintf(old, sizeof old, "%s.1", f.logPath);
    old[sizeof old - 1] = 0;
    MovePath(f.logPath, old);
    f.log = OpenPath(f.logPath, "w");
    if (!f.log)
        NoteWriteFailure("log", f.logPath, errno);
}

} // namespace

void LogLine(Manager &m, const char *format, ...)
{
    FILE *log = m.files.log;
    if (!log)
        return;
    char clock[32];
    ClockText(clock, sizeof clock);
    fprintf(log, "%s ", clock);
    va_list args;
    va_start(args, format);
    vfprintf(log, format, args);
    va_end(args);
    fputc('\n', log);
    fflush(log);
    if (!CheckWritten(log, "log", m.files.logPath[0] ? m.files.logPath : "standard error"))
        return;
    RotateLog(m);
}

namespace {

FILE *OpenOutput(const char *path, const char *mode, const char *what)
{
    FILE *f = OpenPath(path, mode);
    if (!f)
        fprintf(stderr, "kovMngr: can not write the %s %s: %s\n", what, path, strerror(errno));
    return f;
}

// A file written aside and renamed has noted its failure: the reason as
// noted, since errno is not kept that far.
void SayFirstWriteFailed(const char *what, const char *path)
{
    WriteFailure *failed;
    uint32_t n = WriteFailures(&failed);
    fprintf(stderr, "kovMngr: can not write the %s %s: %s\n", what, path, n ? failed[n - 1].reason : strerror(errno));
}

// Started without arguments, the manager keeps its log in the user's temp
// folder (any letters: a profile may be named in any script): nobody is
// there to pass --log. When that log is taken, a log of its own beside it;
// when neither opens, none, said once: a log nobody asked for never stops
// the manager.
FILE *OpenDefaultLog(FILE *text, char *path, size_t size)
{
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    char folder[MAX_PATH * 3];
    if (n == 0 || n >= MAX_PATH)
        strcpy(folder, ".\\");
    else
        Utf8(temp, folder, sizeof folder);
    _snprintf(path, size, "%skovMngr.log", folder);
    path[size - 1] = 0;
    FILE *f = OpenPath(path, "a");
    if (f)
        return f;
    int error = errno;
    char first[MAX_PATH * 3];
    strcpy(first, path);
    _snprintf(path, size, "%skovMngr-%lu.log", folder, GetCurrentProcessId());
    path[size - 1] = 0;
    f = OpenPath(path, "a");
    fprintf(text, "kovMngr: can not write the log %s (%s); %s%s\n", first, strerror(error),
            f ? "logging to " : "going on without a log", f ? path : "");
    if (!f)
        path[0] = 0;
    return f;
}

// --log: none, standard error, the default one of a manager started
// without arguments, or the file named, which must open.
bool OpenLog(Manager &m)
{
    const Options &o = m.options;
    Files &f = m.files;
    if (o.launched) {
        f.log = OpenDefaultLog(f.text, f.logPath, sizeof f.logPath);
        return true;
    }
    if (!o.logPath)
        return true;
    if (!strcmp(o.logPath, "-")) {
        f.log = stderr;
        return true;
    }
    _snprintf(f.logPath, sizeof f.logPath, "%s", o.logPath);
    f.logPath[sizeof f.logPath - 1] = 0;
    f.log = OpenOutput(f.logPath, "w", "log");
    return f.log != nullptr;
}

} // namespace

bool OpenFiles(Manager &m, Recording &r)
{
    Options &o = m.options;
    Files &f = m.files;
    f.text = stdout;
    // The first figures before any file is opened for writing: an unwritable
    // path then truncates none of the others.
    if (o.metricsPath && !WriteMetrics(m, o.metricsPath, GetTickCount())) {
        SayFirstWriteFailed("metrics", o.metricsPath);
        return false;
    }
    if (!OpenLog(m))
        return false;
    if (o.csvPath && !(f.csv = OpenOutput(o.csvPath, "w", "CSV")))
        return false;
    bool jsonOut = o.jsonPath && !strcmp(o.jsonPath, "-");
    if (jsonOut) {
        f.json = stdout;
        o.quiet = true;
        f.text = stderr;
    } else if (o.jsonPath && !(f.json = OpenOutput(o.jsonPath, "w", "JSON"))) {
        return false;
    }
    if (f.csv || f.json || o.timelinePath) {
        StartRecording(r, m.startTick, f.csv, f.json, o.capacity);
        r.csvPath = o.csvPath;
        r.jsonPath = o.jsonPath;
        r.tolerancePercent = o.tolerancePercent;
        m.recording = &r;
    }
    // A first, empty picture at once: the file is writable, and a manager
    // killed before the next rewrite still leaves a valid one.
    if (o.timelinePath && !WriteTimelineFile(r, o.timelinePath)) {
        SayFirstWriteFailed("timeline", o.timelinePath);
        return false;
    }
    return true;
}

namespace {

// The picture writer's thread; still there at the end only when it was
// still writing once the end's bound ran out (StopPictureWriter).
HANDLE pictureThread;

} // namespace

void CloseFiles(Manager &m)
{
    const Options &o = m.options;
    Files &f = m.files;
    if (m.recording)
        FlushRecording(*m.recording, GetTickCount(), true);
    if (o.timelinePath && pictureThread) {
        fprintf(f.text, "kovMngr: timeline not written at the end: a rewrite of %s took over 10 s\n",
                o.timelinePath);
    } else if (o.timelinePath) {
        bool written = WriteTimelineFile(*m.recording, o.timelinePath);
        fprintf(f.text, "kovMngr: timeline %s %s\n", written ? "written to" : "could not be written to",
                o.timelinePath);
    }
    if (o.metricsPath)
        WriteMetrics(m, o.metricsPath, GetTickCount());
    if (f.csv && fclose(f.csv))
        NoteWriteFailure("CSV", o.csvPath, errno);
    if (f.json && f.json != stdout && fclose(f.json))
        NoteWriteFailure("JSON", o.jsonPath, errno);
    if (f.json == stdout && (fflush(stdout) || ferror(stdout)))
        NoteWriteFailure("JSON", "-", errno);
    f.csv = f.json = nullptr;
}

void CloseLog(Manager &m)
{
    Files &f = m.files;
    if (f.log && f.log != stderr && fclose(f.log))
        NoteWriteFailure("log", f.logPath, errno);
    f.log = nullptr;
}

namespace {

// The picture is written from a copy on a thread of its own: a large one
// takes a few hundred milliseconds, and the manager's thread answers every
// client's send meanwhile.
Recording pictureCopy; // the writer's while pictureBusy is set
const char *picturePath;
HANDLE pictureWake; // auto-reset
std::atomic<uint32_t> pictureBusy{0}; // set by the manager's thread, cleared by the writer

DWORD WINAPI RunPictureWriter(void *)
{
    for (;;) {
        WaitForSingleObject(pictureWake, INFINITE);
        if (!pictureBusy.load())
            return 0; // woken to end
        WriteTimelineFile(pictureCopy, picturePath);
        pictureBusy.store(0);
    }
}

} // namespace

bool WritePicture(const Recording &r, const char *path)
{
    if (pictureBusy.load())
        return false;
    if (!pictureThread) {
        if (!pictureWake)
            pictureWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        pictureThread = pictureWake ? CreateThread(nullptr, 0, RunPictureWriter, nullptr, 0, nullptr) : nullptr;
        if (!pictureThread) {
            WriteTimelineFile(r, path);
            return true;
        }
    }
    pictureCopy = r;
    picturePath = path;
    pictureBusy.store(1);
    SetEvent(pictureWake);
    return true;
}

void StopPictureWriter()
{
    if (!pictureThread)
        return;
    for (DWORD began = GetTickCount(); pictureBusy.load() && GetTickCount() - began < 10000;)
        WaitForSingleObject(pictureThread, 20);
    if (pictureBusy.load()) {
        // Still writing from the copy: the last picture is left to it, as
        // both would share the picture's buffers; the thread stays known.
        return;
    }
    SetEvent(pictureWake);
    WaitForSingleObject(pictureThread, 2000);
    CloseHandle(pictureThread);
    pictureThread = nullptr;
}
