// What the benchmark and its manager stand-in share: the floor's message
// codes, the manager's commands and the shared block where it leaves timings.
#pragma once
#include <windows.h>

#include <stdint.h>

#define BENCH_SHARED_NAME "zelupdmBenchManager"
#define BENCH_REPORT_EVENT "zelupdmBenchReport"

// Codes of the floor's ping-pong, so that the manager tells them from the
// library's own messages; it handles both alike.
constexpr uint32_t FLOOR_QUERY = 0x7202;  // manager to the benchmark's floor window
constexpr uint32_t FLOOR_REPORT = 0x7203; // floor worker to the manager

// Posted to the manager's window, not sent: the measured interval then holds
// nothing but the query and its answer.
constexpr UINT BENCH_CMD_QUERY = WM_APP + 1; // wParam: target window, lParam: code to send it
constexpr UINT BENCH_CMD_CPU = WM_APP + 2;   // manager writes its own CPU ticks, sets the event

struct BenchShared {
    volatile LONG ready;          // 1 once the manager's window exists
    volatile LONG reports;        // MSG_BYTES_REPORT and FLOOR_REPORT received
    volatile LONG copyData;       // every WM_COPYDATA received
    volatile LONG pending;        // a query is out and unanswered
    volatile LONGLONG queryAt;    // QueryPerformanceCounter just before the query's send
    volatile LONGLONG latency;    // counter ticks from queryAt to the answer's arrival
    volatile LONGLONG cpuTicks;   // the manager's user+system clock ticks, on BENCH_CMD_CPU
};

// CPU time figures are counted in Linux clock ticks (USER_HZ), the unit of /proc.
constexpr LONGLONG CLOCK_TICKS_PER_S = 100;

// User plus kernel time of the calling process, in clock ticks.
inline LONGLONG OwnCpuTicks()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return -1;
    ULARGE_INTEGER k, u;
    k.LowPart = kernel.dwLowDateTime;
    k.HighPart = kernel.dwHighDateTime;
    u.LowPart = user.dwLowDateTime;
    u.HighPart = user.dwHighDateTime;
    return static_cast<LONGLONG>((k.QuadPart + u.QuadPart) / (10000000 / CLOCK_TICKS_PER_S));
}

// User plus system clock ticks of the Unix process pid, from
// "Z:\proc\<pid>\stat"; -1 when that can't be read (not under Wine). Not for
// "self": Wine's server opens the file, so that would be the server itself.
inline LONGLONG ReadProcCpuTicks(const char *pid)
{
    char path[64];
    wsprintfA(path, "Z:\\proc\\%s\\stat", pid);
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    char text[1024];
    DWORD got = 0;
    BOOL read = ReadFile(file, text, sizeof text - 1, &got, nullptr);
    CloseHandle(file);
    if (!read || got == 0)
        return -1;
    text[got] = 0;
    // Fields after the command name in parentheses, which may hold spaces:
    // state is field 3, utime 14, stime 15.
    const char *at = text;
    for (const char *p = text; *p; ++p)
        if (*p == ')')
            at = p + 1;
    LONGLONG values[16] = {};
    int field = 2;
    for (const char *p = at; *p && field < 15;) {
        while (*p == ' ')
            ++p;
        ++field;
        LONGLONG v = 0;
        bool digits = false;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p - '0');
            ++p;
            digits = true;
        }
        while (*p && *p != ' ')
            ++p;
        if (digits && field <= 15)
            values[field] = v;
    }
    return field >= 15 ? values[14] + values[15] : -1;
}
