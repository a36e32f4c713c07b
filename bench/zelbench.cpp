// zelbench.exe: what the library costs on its fast paths, each figure set
// against the platform floor that it cannot beat, sampled in one run,
// interleaved in shuffled order. Run by scripts/bench.sh.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/benchlink.h"
#include "bench/floor.h"
#include "bindings/zelupd.h"
#include "zelupdm_protocol.h"
#include "doubles/doubles.h"
#include "support/test_support.h"
#include "zelupdm.h"

namespace {

// Update handles scripted in the stand-in update library.
constexpr uint32_t FAST_HANDLE = 0x1001;  // returns 0 at once
constexpr uint32_t BLOCK_HANDLE = 0x1002; // blocks until released: a live operation
// Kept small because up to 1000 of these threads live at once: 1000 times 128 KiB reserves 125 MiB
// of address space.
constexpr uint32_t LIVE_STACK = 128 * 1024;

// The one state of the run. main sets the clock scale, the random generator and the server's pid
// before anything is measured; LaunchManager fills in the manager's part.
struct Bench {
    double ticksPerUs;
    HANDLE managerProcess;
    HWND manager;
    BenchShared *shared;
    HANDLE reportEvent;
    const char *wineserverPid; // nullptr: not told
    std::mt19937 random;
    // Failed samples and steps. Above zero it makes the exit code 1; a missed target does not
    // count here.
    int failures;
};

Bench bench;

LONGLONG Now()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Needs ticksPerUs, which main sets first.
double MicrosSince(LONGLONG from) { return (Now() - from) / bench.ticksPerUs; }

/* ---- figures ---- */

struct Summary {
    double median;
    double p90;
    size_t count;
};

// Nearest-rank percentiles.
Summary Summarise(std::vector<double> values)
{
    // The values come as a copy, so sorting leaves the caller's order alone. No values give zeros
    // and a count of 0.
    Summary s = {0, 0, values.size()};
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    auto rank = [&](double p) {
        // Adding just under 1 rounds up without pushing a whole product to the next rank: 5 values
        // at 0.5 give 2.5, so rank 3, the middle one; 4 values give exactly 2 and stay at rank 2.
        // The line below turns the rank into an index and keeps it in range.
        size_t at = static_cast<size_t>(p * values.size() + 0.999999);
        return values[at == 0 ? 0 : std::min(at, values.size()) - 1];
    };
    s.median = rank(0.5);
    s.p90 = rank(0.9);
    return s;
}

void PrintHeader(const char *title)
{
    printf("\n== %s\n", title);
    printf("%-36s %7s %10s %10s | %10s %10s | %6s %6s | %s\n", "figure", "n", "median", "p90", "floor med",
           "floor p90", "ratio", "r.p90", "target");
}

// Ratios of medians and of p90s; the verdict looks at the medians.
void PrintVersus(const char *name, const Summary &figure, const Summary &floor, double target, const char *unit)
{
    double ratio = figure.median / floor.median;
    double ratio90 = figure.p90 / floor.p90;
    // A median of 10.5 over a floor of 10 is 1.05 and meets a target of 1.1; 12 over 10 is 1.2 and
    // misses it. The p90 ratio is printed only for information.
    bool met = ratio <= target;
    printf("%-36s %7u %8.1f%-2s %8.1f%-2s | %8.1f%-2s %8.1f%-2s | %6.3f %6.3f | <= %.2f %s\n", name,
           static_cast<unsigned>(figure.count), figure.median, unit, figure.p90, unit, floor.median, unit, floor.p90,
           unit, ratio, ratio90, target, met ? "met" : "MISSED");
}

// The same ratios, for a comparison that has no target of its own.
void PrintAgainst(const char *name, const Summary &figure, const Summary &floor, const char *unit)
{
    printf("%-36s %7u %8.1f%-2s %8.1f%-2s | %8.1f%-2s %8.1f%-2s | %6.3f %6.3f |\n", name,
           static_cast<unsigned>(figure.count), figure.median, unit, figure.p90, unit, floor.median, unit, floor.p90,
           unit, figure.median / floor.median, figure.p90 / floor.p90);
}

void PrintAlone(const char *name, const Summary &figure, const char *unit)
{
    printf("%-36s %7u %8.1f%-2s %8.1f%-2s |\n", name, static_cast<unsigned>(figure.count), figure.median, unit,
           figure.p90, unit);
}

// Runs count samples of each kind in one shuffled order; samples[k] gets
// kind k's timings in microseconds.
template <typename Sample>
std::vector<std::vector<double>> Interleave(int kinds, int count, Sample sample)
{
    // Two kinds with a count of 3 start as 0 0 0 1 1 1. The shuffle spreads any drift of the
    // machine over the kinds alike, so that it doesn't settle on one side of a ratio.
    std::vector<int> order;
    for (int k = 0; k < kinds; ++k)
        order.insert(order.end(), count, k);
    std::shuffle(order.begin(), order.end(), bench.random);
    std::vector<std::vector<double>> samples(kinds);
    for (int k = 0; k < kinds; ++k)
        samples[k].reserve(count);
    for (int kind : order) {
        double us = sample(kind);
        // A negative time marks a failed sample and is left out, so a kind can end up with fewer
        // than count values.
        if (us >= 0)
            samples[kind].push_back(us);
    }
    return samples;
}

/* ---- the manager stand-in ---- */

bool LaunchManager()
{
    // Made before the process starts, so that benchmgr.exe opens this same block by name. The
    // pages of a new mapping are zero, so ready begins at 0.
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(BenchShared),
                                        BENCH_SHARED_NAME);
    bench.shared =
        mapping ? static_cast<BenchShared *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(BenchShared)))
                : nullptr;
    // Auto-reset, and the same named event that the manager sets; each successful wait uses up one
    // signal.
    bench.reportEvent = CreateEventA(nullptr, FALSE, FALSE, BENCH_REPORT_EVENT);
    if (!bench.shared || !bench.reportEvent)
        return false;
    std::string path = ExeDir() + "\\benchmgr.exe";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(path.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    // Only the process handle is kept, for EndManager to wait on.
    CloseHandle(process.hThread);
    bench.managerProcess = process.hProcess;
    bool up = WaitUntil([] { return bench.shared->ready && FindWindowA(nullptr, MANAGER_WINDOW_TITLE); }, 10000);
    // The wait only tells that a window is there; its handle is fetched here.
    bench.manager = FindWindowA(nullptr, MANAGER_WINDOW_TITLE);
    return up && bench.manager;
}

void EndManager()
{
    if (!bench.managerProcess)
        return;
    // The manager answers WM_CLOSE by leaving its message loop. If it is still running after 5 s
    // it is killed, so that its window doesn't stay behind and stop the next run at main's first
    // check.
    PostMessageA(bench.manager, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(bench.managerProcess, 5000) != WAIT_OBJECT_0)
        TerminateProcess(bench.managerProcess, 1);
    CloseHandle(bench.managerProcess);
}

// From the manager's send of code to target until the answer reached it, in
// microseconds, as the manager timed it; -1 on no answer.
double TimedQuery(HWND target, uint32_t code)
{
    // Drops a signal left by an answer that came after its own wait had run out; the wait below
    // would otherwise return at once with an old latency.
    ResetEvent(bench.reportEvent);
    PostMessageA(bench.manager, BENCH_CMD_QUERY, reinterpret_cast<WPARAM>(target), code);
    // A timeout is counted as a failure, and the -1 makes Interleave leave the sample out.
    if (WaitForSingleObject(bench.reportEvent, 5000) != WAIT_OBJECT_0) {
        ++bench.failures;
        return -1;
    }
    // The manager writes latency before it sets the event, so the value read here is complete.
    // With a 10 MHz counter, 1234 ticks are 123.4 us.
    return bench.shared->latency / bench.ticksPerUs;
}

LONGLONG ManagerCpuTicks()
{
    // Uses the same event as TimedQuery, so no query may be out while this waits. A timeout gives
    // -1, which CpuShare passes on as unknown.
    ResetEvent(bench.reportEvent);
    PostMessageA(bench.manager, BENCH_CMD_CPU, 0, 0);
    if (WaitForSingleObject(bench.reportEvent, 5000) != WAIT_OBJECT_0)
        return -1;
    return bench.shared->cpuTicks;
}

/* ---- 2: pass-through ---- */

void MeasurePassThrough(int count)
{
    // Must run before LaunchManager: both kinds are meant to find no manager window. The floor is
    // one such lookup and the direct update call.
    PrintHeader("pass-through: no manager window (us per call)");
    auto samples = Interleave(2, count, [](int kind) {
        LONGLONG began = Now();
        if (kind == 0) {
            zelManagedUpdate(FAST_HANDLE, 0, 0);
        } else {
            FindWindowA(nullptr, MANAGER_WINDOW_TITLE);
            zelUpdate(FAST_HANDLE, 0, 0);
        }
        return MicrosSince(began);
    });
    PrintVersus("zelManagedUpdate, pass-through", Summarise(samples[0]), Summarise(samples[1]), 1.1, "us");
}

/* ---- 5: start ---- */

void MeasureStart(int count)
{
    PrintHeader("start with the manager running (ms)");
    ManagedSettings settings = {30, 3, "zelbench", 0, nullptr};
    // The first start of a load also starts the line-rate library and the poll thread.
    LONGLONG began = Now();
    // Timed apart from the samples, so that the one-time cost doesn't enter their median.
    int32_t first = zelManagedStart(&settings);
    double cold = MicrosSince(began) / 1000;
    zelManagedStop();
    auto samples = Interleave(2, count, [&](int kind) {
        double ms;
        if (kind == 0) {
            LONGLONG at = Now();
            int32_t result = zelManagedStart(&settings);
            ms = MicrosSince(at) / 1000;
            // Outside the timed span, and done after a failed start as well, so that each sample
            // begins from the stopped state.
            zelManagedStop();
            if (result != 0) {
                ++bench.failures;
                return -1.0;
            }
        } else {
            // A sleep of 250 ms really takes somewhat longer, so it is measured alongside to show
            // how much of a start's excess is the timer's.
            LONGLONG at = Now();
            Sleep(250);
            ms = MicrosSince(at) / 1000;
        }
        return ms;
    });
    // A fixed figure in the shape PrintVersus takes. With the target of 1.05, a median start of up
    // to 262.5 ms meets it.
    Summary mandated = {250.0, 250.0, 0};
    PrintVersus("zelManagedStart vs the mandated 250", Summarise(samples[0]), mandated, 1.05, "ms");
    PrintVersus("zelManagedStart vs Sleep(250)", Summarise(samples[0]), Summarise(samples[1]), 1.05, "ms");
    PrintAlone("Sleep(250) as measured", Summarise(samples[1]), "ms");
    printf("%-36s %7d %8.1fms (result %d)\n", "first start of the load", 1, cold, first);
    if (first != 0)
        ++bench.failures;
}

/* ---- 1: managed call ---- */

void MeasureManagedCall(int count)
{
    // Needs managed mode up and SetFloorManager called, as main arranges.
    PrintHeader("managed call, managed mode up (us per call)");
    enum { LIBRARY, FLOOR, ONE_SEND, ID_THREAD, UPDATE_CALL, KINDS };
    auto samples = Interleave(KINDS, count, [](int kind) {
        DWORD word = 0;
        LONGLONG began = Now();
        switch (kind) {
        case LIBRARY:
            zelManagedUpdate(FAST_HANDLE, 0, 0);
            break;
        case FLOOR:
            FloorManagedCall();
            break;
        case ONE_SEND:
            // The payload has the size of a thread id, so this is one of the floor's two sends.
            // The floor should come to about two of these and one id thread.
            SendLocked(MSG_OP_BEGIN, &word, sizeof word);
            break;
        case ID_THREAD:
            FloorIdThreadOnly();
            break;
        default:
            // Not part of the floor, though the library's call includes it: this figure tells how
            // much of the gap between them is the update call itself.
            zelUpdate(FAST_HANDLE, 0, 0);
            break;
        }
        return MicrosSince(began);
    });
    PrintVersus("zelManagedUpdate, registered", Summarise(samples[LIBRARY]), Summarise(samples[FLOOR]), 1.1, "us");
    printf("floor parts, sampled in the same order:\n");
    PrintAlone("  one send inside wait/release", Summarise(samples[ONE_SEND]), "us");
    PrintAlone("  CreateThread + CloseHandle", Summarise(samples[ID_THREAD]), "us");
    PrintAlone("  zelUpdate direct (not in floor)", Summarise(samples[UPDATE_CALL]), "us");
}

/* ---- 3: byte query ---- */

// Each live operation is a thread of its own, as in real use: the library
// registers its record on that thread, and the spread floor's record comes
// from that thread too.
DWORD WINAPI RunLiveOperation(LPVOID)
{
    // Must come first: the managed call below doesn't return until EndLiveOperations releases it.
    AddSpreadRecord(BLOCK_HANDLE);
    zelManagedUpdate(BLOCK_HANDLE, 0, 0);
    return 0;
}

// Grows the library's live operations to total: threads blocked inside
// managed calls. False if they did not all get in.
bool GrowLiveOperations(std::vector<HANDLE> &threads, uint32_t total)
{
    // Only adds threads, so totals of 0, 100 and 1000 start 0, 100 and then 900. The caller must
    // have set BLOCK_HANDLE to blocking before. On failure the handles stay in the vector for
    // EndLiveOperations.
    while (threads.size() < total) {
        // The flag makes LIVE_STACK the reserved size; without it the value would be the memory
        // committed at once for each thread.
        HANDLE thread = CreateThread(nullptr, LIVE_STACK, RunLiveOperation, nullptr,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (!thread) {
            printf("CreateThread failed at live operation %u: error %lu\n", static_cast<unsigned>(threads.size()),
                   GetLastError());
            return false;
        }
        threads.push_back(thread);
    }
    // A started thread isn't enough: the queries are to be timed with all of the operations inside
    // the update library.
    if (dzWaitEntered(BLOCK_HANDLE, total, 60000))
        return true;
    printf("%u of %u live operations inside the update library after 60 s\n", dzInside(BLOCK_HANDLE), total);
    return false;
}

void EndLiveOperations(std::vector<HANDLE> &threads)
{
    // Turned off before the release, so that a call coming in late finds it off.
    dzSetBlocking(BLOCK_HANDLE, 0);
    dzRelease(BLOCK_HANDLE);
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
    }
    threads.clear();
}

void MeasureByteQuery(int count)
{
    PrintHeader("byte query: MSG_BYTES_QUERY to MSG_BYTES_REPORT, timed by the manager (us)");
    HWND client = FindWindowA(CLIENT_CLASS_NAME, CLIENT_WINDOW_TITLE);
    if (!client) {
        printf("no client window: managed mode is not up\n");
        ++bench.failures;
        return;
    }
    // Set before the first thread starts, or the operations would return at once and never be
    // live.
    dzSetBlocking(BLOCK_HANDLE, 1);
    std::vector<HANDLE> live;
    // Ascending, because GrowLiveOperations can't shrink the set.
    const uint32_t levels[] = {0, 100, 1000};
    // The floor is the walk over records that one thread allocated one after
    // another, which the heap packs: where the library keeps its records is
    // its own choice. The spread floor (one record from each live thread)
    // shows what that choice is worth.
    enum { LIBRARY, PACKED, SPREAD, KINDS };
    Summary packed[3], figures[3], spread[3];
    for (int level = 0; level < 3; ++level) {
        uint32_t n = levels[level];
        if (!GrowLiveOperations(live, n)) {
            printf("only some of %u live operations got in\n", n);
            ++bench.failures;
            break;
        }
        // Gives the packed list the same length as the spread list, to which each live thread has
        // added one record, so both floors walk n records.
        SetPackedRecords(n, BLOCK_HANDLE);
        auto samples = Interleave(KINDS, count, [client](int kind) {
            // Set before the query goes out, while the floor's worker is idle. It makes no
            // difference to a library sample.
            WalkSpreadRecords(kind == SPREAD);
            // Both targets go the same way, from the manager's send to the report's arrival, so
            // the difference lies in how the query is handled in between.
            double us = kind == LIBRARY ? TimedQuery(client, MSG_BYTES_QUERY) : TimedQuery(FloorWindow(), FLOOR_QUERY);
            // Let the answering worker get back to its wait before the next query.
            Sleep(1);
            return us;
        });
        figures[level] = Summarise(samples[LIBRARY]);
        packed[level] = Summarise(samples[PACKED]);
        spread[level] = Summarise(samples[SPREAD]);
        char name[64];
        wsprintfA(name, "byte report, %u live operations", n);
        PrintVersus(name, figures[level], packed[level], 1.05, "us");
        PrintAgainst("  vs a floor on spread records", figures[level], spread[level], "us");
    }
    for (int level = 1; level < 3; ++level) {
        uint32_t n = levels[level];
        if (figures[level].count == 0)
            continue;
        // The slope against the level with no live operations, which cancels the fixed cost of a
        // query: medians of 40 us at 0 and 45 us at 100 give 0.05 us per operation.
        printf("%-36s %8.3fus per live operation (floor %.3fus, spread %.3fus)\n",
               level == 1 ? "  cost of a record, 0 to 100" : "  cost of a record, 0 to 1000",
               (figures[level].median - figures[0].median) / n, (packed[level].median - packed[0].median) / n,
               (spread[level].median - spread[0].median) / n);
    }
    // Reached after a break too, so that a partly grown set of threads is released as well.
    EndLiveOperations(live);
    FreeSpreadRecords();
    SetPackedRecords(0, BLOCK_HANDLE);
}

/* ---- 4: throughput ---- */

enum Variant { V_LIBRARY, V_FLOOR, V_FLOOR_LOCKED, V_SENDS, V_ID_THREADS, VARIANTS };
// In the order of Variant, which indexes it.
const char *const VARIANT_NAMES[VARIANTS] = {
    "zelManagedUpdate", "floor: id thread + 2 sends", "floor + lock across 2nd send", "2 sends, no id thread",
    "id thread only"};

// Lives on RunThroughput's stack and is shared by all threads of one run, so they must have ended
// before that returns.
struct Runner {
    Variant variant;
    HANDLE go;           // manual-reset
    volatile LONG stop;
    volatile LONG calls; // completed before stop
};

DWORD WINAPI RunCalls(LPVOID parameter)
{
    Runner *runner = static_cast<Runner *>(parameter);
    WaitForSingleObject(runner->go, INFINITE);
    while (!runner->stop) {
        switch (runner->variant) {
        case V_LIBRARY:
            zelManagedUpdate(FAST_HANDLE, 0, 0);
            break;
        case V_FLOOR:
            FloorManagedCall();
            break;
        case V_FLOOR_LOCKED:
            FloorManagedCallLocked();
            break;
        case V_SENDS:
            FloorTwoSends();
            break;
        default:
            FloorIdThreadOnly();
            break;
        }
        // A call that ends after the stop isn't counted, as the measured time is over. With 8
        // threads up to 8 calls are dropped this way.
        if (!runner->stop)
            InterlockedIncrement(&runner->calls);
    }
    return 0;
}

struct RunResult {
    double callsPerSecond;
    double mutexHeld;  // share of the run that the floor held the send mutex, -1 for the library
    double waitUs;     // mean wait for the send mutex per floor send
    // Can exceed 1 when several threads run at once; the same holds for the two below.
    double wineserverCpu; // share of one core, -1 unknown
    double clientCpu;
    double managerCpu;
};

double CpuShare(LONGLONG before, LONGLONG after, double seconds)
{
    if (before < 0 || after < 0)
        return -1;
    return (after - before) / static_cast<double>(CLOCK_TICKS_PER_S) / seconds;
}

RunResult RunThroughput(Variant variant, int threads, DWORD ms)
{
    Runner runner = {variant, CreateEventA(nullptr, TRUE, FALSE, nullptr), 0, 0};
    std::vector<HANDLE> handles;
    for (int i = 0; i < threads; ++i)
        handles.push_back(CreateThread(nullptr, 0, RunCalls, &runner, 0, nullptr));
    Sleep(20); // all at the start line
    LONGLONG server0 = bench.wineserverPid ? ReadProcCpuTicks(bench.wineserverPid) : -1;
    LONGLONG client0 = OwnCpuTicks();
    LONGLONG manager0 = ManagerCpuTicks();
    // Cleared while all threads wait for go, so no send is adding to them. Timing is switched on
    // last, and stays off for the library, whose sends don't pass through SendLocked.
    floorTiming.heldTicks = 0;
    floorTiming.waitTicks = 0;
    floorTiming.sends = 0;
    floorTiming.on = variant != V_LIBRARY;
    LONGLONG began = Now();
    SetEvent(runner.go);
    Sleep(ms);
    runner.stop = 1;
    // Measured rather than taken from ms, since Sleep can overrun.
    double seconds = MicrosSince(began) / 1e6;
    // Read before the joins, so that the sums cover as little as possible of what happens after
    // the stop.
    LONG calls = runner.calls;
    LONGLONG held = floorTiming.heldTicks;
    LONG waited = floorTiming.waitTicks;
    LONG sends = floorTiming.sends;
    LONGLONG server1 = bench.wineserverPid ? ReadProcCpuTicks(bench.wineserverPid) : -1;
    LONGLONG client1 = OwnCpuTicks();
    for (HANDLE handle : handles) {
        WaitForSingleObject(handle, 10000);
        CloseHandle(handle);
    }
    // Asked only now, when the joined threads no longer keep the manager busy with their sends.
    LONGLONG manager1 = ManagerCpuTicks();
    CloseHandle(runner.go);
    // Only after the joins, so that the sends of one run are timed alike to its end.
    floorTiming.on = 0;
    // The CPU figures after the stop include the threads' last calls; at
    // these lengths that is within the clock ticks' own grain.
    bool timed = variant != V_LIBRARY && variant != V_ID_THREADS && sends > 0;
    // With a 10 MHz counter, 1,000,000 ticks held are 0.1 s, half of a 0.2 s run; 3,000,000 ticks
    // waited over 1000 sends are 300 us each. Runs without timed sends get -1.
    RunResult result = {calls / seconds, timed ? held / bench.ticksPerUs / 1e6 / seconds : -1,
                        timed ? waited / bench.ticksPerUs / sends : -1, CpuShare(server0, server1, seconds), CpuShare(client0, client1, seconds),
                        CpuShare(manager0, manager1, seconds)};
    return result;
}

void MeasureThroughput(int rounds, DWORD ms)
{
    printf("\n== throughput: calls per second, %d rounds of %lu ms per cell, cells in shuffled order\n", rounds,
           static_cast<unsigned long>(ms));
    const int threadCounts[] = {1, 8, 64};
    // The field threads is an index into threadCounts, not a number of threads.
    struct Cell {
        int variant;
        int threads;
    };
    // Each round holds every variant at every thread count: 8 rounds make 120 cells, at 200 ms
    // each about 24 s of measuring.
    std::vector<Cell> cells;
    for (int r = 0; r < rounds; ++r)
        for (int v = 0; v < VARIANTS; ++v)
            for (int t = 0; t < 3; ++t)
                cells.push_back({v, t});
    std::shuffle(cells.begin(), cells.end(), bench.random);
    std::vector<RunResult> results[VARIANTS][3];
    for (const Cell &cell : cells)
        results[cell.variant][cell.threads].push_back(
            RunThroughput(static_cast<Variant>(cell.variant), threadCounts[cell.threads], ms));

    printf("%-30s %7s | %9s %9s | %7s %9s | %s\n", "variant", "threads", "calls/s", "us/call", "mutex", "wait/send",
           "CPU in cores: wineserver client manager");
    double cellRates[VARIANTS][3] = {};
    for (int v = 0; v < VARIANTS; ++v) {
        for (int t = 0; t < 3; ++t) {
            std::vector<double> rates, held, wait, server, client, manager;
            for (const RunResult &r : results[v][t]) {
                rates.push_back(r.callsPerSecond);
                // The -1 for no figure becomes -100 and stays negative, so the test below leaves
                // both mutex columns blank.
                held.push_back(r.mutexHeld * 100);
                wait.push_back(r.waitUs);
                server.push_back(r.wineserverCpu);
                client.push_back(r.clientCpu);
                manager.push_back(r.managerCpu);
            }
            double rate = Summarise(rates).median;
            cellRates[v][t] = rate;
            char heldText[16] = "", waitText[16] = "";
            if (Summarise(held).median >= 0) {
                snprintf(heldText, sizeof heldText, "%.0f%%", Summarise(held).median);
                snprintf(waitText, sizeof waitText, "%.0fus", Summarise(wait).median);
            }
            // The time per call is the inverse of the total rate, not how long a caller waits: 8
            // threads making 40000 calls a second show 25 us, while each call takes about 200 us.
            printf("%-30s %7d | %9.0f %9.1f | %7s %9s | %9.2f %7.2f %7.2f\n", VARIANT_NAMES[v], threadCounts[t], rate,
                   1e6 / rate, heldText, waitText, Summarise(server).median, Summarise(client).median,
                   Summarise(manager).median);
        }
    }
    printf("64 threads against 8, calls per second:\n");
    for (int v = 0; v < VARIANTS; ++v)
        printf("  %-34s %.3f\n", VARIANT_NAMES[v], cellRates[v][2] / cellRates[v][1]);
    // Index 2 is 64 threads and index 1 is 8. At 9000 calls a second against 10000 the scale is
    // 0.9 and the target is missed.
    double scale = cellRates[V_LIBRARY][2] / cellRates[V_LIBRARY][1];
    printf("%-36s 64 threads %.0f/s vs 8 threads %.0f/s: %.3f, target >= 1.00 %s\n", "zelManagedUpdate scaling",
           cellRates[V_LIBRARY][2], cellRates[V_LIBRARY][1], scale, scale >= 1.0 ? "met" : "MISSED");
    printf("%-36s 8 threads %.3f, 64 threads %.3f of the floor\n", "zelManagedUpdate vs floor",
           cellRates[V_LIBRARY][1] / cellRates[V_FLOOR][1], cellRates[V_LIBRARY][2] / cellRates[V_FLOOR][2]);
}

} // namespace

int main(int argc, char **argv)
{
    // Unbuffered, so that finished figures are out even if a later part hangs or is killed.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // --quick: a smoke run, figures too few to trust. --only=NAME runs one
    // part (pass, start, call, query, throughput) and what it needs.
    bool quick = false;
    const char *only = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (strncmp(argv[i], "--only=", 7) == 0)
            only = argv[i] + 7;
    }
    // Without --only each part runs. A name that matches none runs no part, though the floor, the
    // manager and managed mode are still brought up.
    auto wanted = [only](const char *part) { return !only || strcmp(only, part) == 0; };
    // Printed below, so that a run's shuffled orders can be had again through ZELBENCH_SEED.
    unsigned seed = GetTickCount();
    if (const char *text = getenv("ZELBENCH_SEED"))
        seed = static_cast<unsigned>(strtoul(text, nullptr, 10));
    bench.random.seed(seed);
    // When unset, the wineserver column shows -1.
    bench.wineserverPid = getenv("ZELBENCH_WINESERVER_PID");
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // A 10 MHz counter gives 10 ticks per microsecond.
    bench.ticksPerUs = frequency.QuadPart / 1e6;
    printf("zelbench: seed %u, counter %lld Hz%s\n", seed, static_cast<long long>(frequency.QuadPart),
           quick ? ", quick" : "");

    // Checked before LaunchManager, which finds its manager by this title and could otherwise pick
    // up the other window.
    if (FindWindowA(nullptr, MANAGER_WINDOW_TITLE)) {
        printf("a manager window exists already in this prefix: pass-through can't be measured\n");
        return 2;
    }
    dzSetResult(FAST_HANDLE, 0);
    if (!StartFloor()) {
        printf("the floor's window, worker or mutex could not be set up\n");
        return 2;
    }

    if (wanted("pass"))
        MeasurePassThrough(quick ? 200 : 4000);

    if (!LaunchManager()) {
        printf("benchmgr.exe did not come up\n");
        StopFloor();
        return 2;
    }
    // Must come before the first SendLocked; the part above makes none.
    SetFloorManager(bench.manager);

    // Starts and stops managed mode itself, so it runs before the lasting start below, which the
    // remaining parts share.
    if (wanted("start"))
        MeasureStart(quick ? 2 : 8);
    ManagedSettings settings = {30, 3, "zelbench", 0, nullptr};
    if (zelManagedStart(&settings) != 0) {
        printf("managed mode did not come up\n");
        ++bench.failures;
    } else {
        if (wanted("call"))
            MeasureManagedCall(quick ? 200 : 3000);
        if (wanted("query"))
            MeasureByteQuery(quick ? 30 : 400);
        if (wanted("throughput"))
            MeasureThroughput(quick ? 1 : 8, quick ? 150 : 200);
    }
    zelManagedStop();

    // The floor goes first: its worker sends to the manager's window, which should still be there
    // until the worker has ended.
    StopFloor();
    EndManager();
    printf("\nzelbench: %s\n", bench.failures ? "some samples failed" : "done");
    return bench.failures ? 1 : 0;
}
