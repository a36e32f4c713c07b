// mgrclient.exe NAME SECONDS: one client process of the manager's scale
// benchmark. Through zelupdm.dll on the simulated update library: managed
// mode, a sample interval of 1 s, one long download at 2000 B/s; after
// SECONDS, a stop.
//
// mgrclient.exe --probe CLIENTS WARMUP SECONDS: the picture case. CLIENTS
// client windows of this one process (64 at a time, the table's size)
// answer every query (each its own series in the picture, a sample a
// second), and after WARMUP seconds a
// probe sends the manager WM_NULL every 5 ms for SECONDS and prints the
// answer latency: median, p99 and worst, in milliseconds.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "zelupdm.h"
#include "zelupdm_protocol.h"

namespace {

typedef int32_t(ZELUPDM_CALL *StartFn)(ManagedSettings *);
typedef int32_t(ZELUPDM_CALL *StopFn)(void);
typedef int32_t(ZELUPDM_CALL *IntervalFn)(int32_t);
typedef int32_t(ZELUPDM_CALL *UpdateFn)(uint32_t, uint32_t, uint32_t);

UpdateFn update;

DWORD WINAPI Download(void *) {
    update(7, 100000000, 2000);
    return 0;
}

HWND manager;
std::atomic<uint32_t> stopping{0};
constexpr uint32_t MAX_ROWS = 64; // the manager's table

struct Feeder {
    uint32_t total;
    uint32_t rate;
};

// Each query is answered at once with a total that grows by the window's
// rate, as the library's report worker does.
LRESULT CALLBACK FeederProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    Feeder *f = (Feeder *)GetWindowLongPtrA(w, GWLP_USERDATA);
    if (msg == WM_COPYDATA && f && lp && ((const COPYDATASTRUCT *)lp)->dwData == MSG_BYTES_QUERY) {
        PostMessageA(w, WM_APP, 0, 0);
        return TRUE;
    }
    if (msg == WM_APP && f) {
        f->total += f->rate;
        COPYDATASTRUCT cds = {MSG_BYTES_REPORT, 4, &f->total};
        DWORD_PTR r;
        SendMessageTimeoutA(manager, WM_COPYDATA, (WPARAM)w, (LPARAM)&cds, SMTO_ABORTIFHUNG, 5000, &r);
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}

bool Send(HWND from, uint32_t code, const void *data, uint32_t size) {
    COPYDATASTRUCT cds = {code, size, const_cast<void *>(data)};
    DWORD_PTR r;
    return SendMessageTimeoutA(manager, WM_COPYDATA, (WPARAM)from, (LPARAM)&cds, SMTO_ABORTIFHUNG, 5000, &r) != 0;
}

double NowMs() {
    LARGE_INTEGER t, f;
    QueryPerformanceCounter(&t);
    QueryPerformanceFrequency(&f);
    return t.QuadPart * 1000.0 / f.QuadPart;
}

struct ProbeArgs {
    DWORD warmupMs, spanMs;
    std::vector<double> *latencies;
};

DWORD WINAPI RunProbe(void *param) {
    ProbeArgs *a = (ProbeArgs *)param;
    Sleep(a->warmupMs);
    double end = NowMs() + a->spanMs;
    while (NowMs() < end) {
        double began = NowMs();
        DWORD_PTR r;
        SendMessageTimeoutA(manager, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &r);
        a->latencies->push_back(NowMs() - began);
        Sleep(5);
    }
    stopping.store(1);
    return 0;
}

int Probe(uint32_t clients, DWORD warmup, DWORD span) {
    for (int i = 0; i < 100 && !(manager = FindWindowA(nullptr, MANAGER_WINDOW_TITLE)); i++) Sleep(100);
    if (!manager) return 1;
    WNDCLASSA wc = {};
    wc.lpfnWndProc = FeederProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = CLIENT_CLASS_NAME;
    RegisterClassA(&wc);
    // The table holds 64 clients: the first half stops halfway through the
    // warm-up and the second half takes its rows, as new series.
    std::vector<Feeder> feeders(clients);
    std::vector<HWND> windows(clients);
    uint32_t wave = clients > MAX_ROWS ? MAX_ROWS : clients;
    auto join = [&](uint32_t i) {
        feeders[i] = Feeder{0, 1000 + 37 * i};
        HWND w = CreateWindowExA(0, CLIENT_CLASS_NAME, CLIENT_WINDOW_TITLE, WS_CAPTION, 0, 0, 10, 10, nullptr, nullptr,
                                 wc.hInstance, nullptr);
        SetWindowLongPtrA(w, GWLP_USERDATA, (LONG_PTR)&feeders[i]);
        windows[i] = w;
        char name[32];
        int n = _snprintf(name, sizeof name, "p%03u", (unsigned)i);
        StartRecord start = {(uint32_t)(uintptr_t)w, 0, 100, 1};
        Send(w, MSG_CLIENT_NAME, name, (uint32_t)n + 1);
        Send(w, MSG_START, &start, sizeof start);
    };
    for (uint32_t i = 0; i < wave; i++) join(i);
    double second = NowMs() + warmup * 500.0;
    bool secondDone = wave == clients;
    std::vector<double> latencies;
    latencies.reserve(span / 5 + 16);
    ProbeArgs args = {warmup * 1000, span * 1000, &latencies};
    HANDLE probe = CreateThread(nullptr, 0, RunProbe, &args, 0, nullptr);
    MSG msg;
    while (!stopping.load()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        if (!secondDone && NowMs() >= second) {
            secondDone = true;
            for (uint32_t i = 0; i < wave; i++) {
                Send(windows[i], MSG_STOP, &feeders[i].total, 4);
                DestroyWindow(windows[i]);
            }
            for (uint32_t i = wave; i < clients; i++) join(i);
        }
    }
    WaitForSingleObject(probe, INFINITE);
    if (latencies.empty()) return 3;
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double p) { return latencies[std::min(latencies.size() - 1, (size_t)(p * latencies.size()))]; };
    printf("probes %u median %.2f p99 %.2f worst %.2f ms\n", (unsigned)latencies.size(), at(0.5), at(0.99),
           latencies.back());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 5 && !strcmp(argv[1], "--probe"))
        return Probe(strtoul(argv[2], nullptr, 10), strtoul(argv[3], nullptr, 10), strtoul(argv[4], nullptr, 10));
    if (argc != 3) return 2;
    HMODULE lib = LoadLibraryA("zelupdm.dll");
    if (!lib) return 10;
    StartFn start = (StartFn)(void *)GetProcAddress(lib, "zelManagedStart");
    StopFn stop = (StopFn)(void *)GetProcAddress(lib, "zelManagedStop");
    IntervalFn interval = (IntervalFn)(void *)GetProcAddress(lib, "zelManagedSetSampleInterval");
    update = (UpdateFn)(void *)GetProcAddress(lib, "zelManagedUpdate");
    if (!start || !stop || !interval || !update) return 11;
    ManagedSettings settings = {100, 3, argv[1], 0, nullptr};
    if (start(&settings) != 0) return 12;
    interval(1); // the start takes 3 to 8 s; the tuning call any value
    HANDLE download = CreateThread(nullptr, 0, Download, nullptr, 0, nullptr);
    Sleep(strtoul(argv[2], nullptr, 10) * 1000);
    stop();
    if (download) CloseHandle(download);
    return 0;
}
