// benchmgr.exe: the manager stand-in for the benchmark. Owns a window with
// the manager's title, answers every WM_COPYDATA at once without looking at
// it, and times byte queries from its own send to the answer's arrival.
#include <windows.h>

#include "bench/benchlink.h"
#include "zelupdm_protocol.h"

namespace {

BenchShared *shared;
HANDLE reportEvent;
HWND ownWindow;

LONGLONG Now()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

LRESULT CALLBACK ManagerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COPYDATA: {
        // Stamped first: the answer's arrival is what the latency ends at.
        LONGLONG at = Now();
        InterlockedIncrement(&shared->copyData);
        const COPYDATASTRUCT *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        if (data && (data->dwData == MSG_BYTES_REPORT || data->dwData == FLOOR_REPORT) && shared->pending) {
            shared->latency = at - shared->queryAt;
            shared->pending = 0;
            InterlockedIncrement(&shared->reports);
            SetEvent(reportEvent);
        }
        return TRUE;
    }
    case BENCH_CMD_QUERY: {
        // The answer may arrive while this send is still out: the client's
        // worker sends to us as soon as its window procedure has woken it.
        COPYDATASTRUCT query = {};
        query.dwData = static_cast<ULONG_PTR>(lParam);
        shared->pending = 1;
        shared->queryAt = Now();
        SendMessageA(reinterpret_cast<HWND>(wParam), WM_COPYDATA, reinterpret_cast<WPARAM>(ownWindow),
                     reinterpret_cast<LPARAM>(&query));
        return 0;
    }
    case BENCH_CMD_CPU:
        shared->cpuTicks = OwnCpuTicks();
        SetEvent(reportEvent);
        return 0;
    case WM_CLOSE:
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

} // namespace

int main()
{
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(BenchShared),
                                        BENCH_SHARED_NAME);
    if (!mapping)
        return 1;
    shared = static_cast<BenchShared *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(BenchShared)));
    reportEvent = CreateEventA(nullptr, FALSE, FALSE, BENCH_REPORT_EVENT);
    if (!shared || !reportEvent)
        return 1;

    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = ManagerWndProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "zelupdmBenchManager";
    RegisterClassA(&windowClass);
    ownWindow = CreateWindowExA(0, windowClass.lpszClassName, MANAGER_WINDOW_TITLE, WS_CAPTION, 0, 0, 200, 100,
                                nullptr, nullptr, windowClass.hInstance, nullptr);
    if (!ownWindow)
        return 1;
    shared->ready = 1;

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    DestroyWindow(ownWindow);
    UnmapViewOfFile(shared);
    CloseHandle(mapping);
    CloseHandle(reportEvent);
    return 0;
}
