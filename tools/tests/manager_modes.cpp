// The suites' main, and the processes that tools_manager_tests.exe plays
// for them and for the console's check (manager_console.py): --victim,
// --restart N, --linger SECONDS and --crowd N SECONDS.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "zelupdm_protocol.h"
#include "manager_support.h"
#include "support/test_support.h"
#include "zelupdm.h"

namespace {

typedef int32_t(ZELUPDM_CALL *StartFn)(ManagedSettings *);

typedef int32_t(ZELUPDM_CALL *UpdateFn)(uint32_t, uint32_t, uint32_t);

DWORD WINAPI VictimDownload(void *update)
{
    // 10 MB at 20000 B/s: far longer than the test lets it run.
    reinterpret_cast<UpdateFn>(update)(7, 10000000, 20000);
    return 0;
}

// The process that the kill case kills: a real client through the library,
// on the simulated update library beside it.
int RunVictim()
{
    HMODULE lib = LoadLibraryA("zelupdm.dll");
    if (!lib)
        return 10;
    StartFn start = reinterpret_cast<StartFn>(reinterpret_cast<void *>(GetProcAddress(lib, "zelManagedStart")));
    UpdateFn update = reinterpret_cast<UpdateFn>(reinterpret_cast<void *>(GetProcAddress(lib, "zelManagedUpdate")));
    if (!start || !update)
        return 11;
    ManagedSettings settings = {100, 3, "victim", 0, nullptr};
    if (start(&settings) != 0)
        return 12;
    CreateThread(nullptr, 0, VictimDownload, reinterpret_cast<void *>(update), 0, nullptr);
    Sleep(60000);
    return 13;
}

typedef int32_t(ZELUPDM_CALL *StopFn)(void);

// --restart N: a real client through the library that stops and starts
// again at once, N starts in all.
int RunRestarts(int n)
{
    HMODULE lib = LoadLibraryA("zelupdm.dll");
    if (!lib)
        return 10;
    StartFn start = reinterpret_cast<StartFn>(reinterpret_cast<void *>(GetProcAddress(lib, "zelManagedStart")));
    StopFn stop = reinterpret_cast<StopFn>(reinterpret_cast<void *>(GetProcAddress(lib, "zelManagedStop")));
    if (!start || !stop)
        return 11;
    for (int i = 0; i < n; i++) {
        ManagedSettings settings = {50, 1, "restarter", 0, nullptr};
        if (start(&settings) != 0)
            return 12;
        if (stop() != 0)
            return 13;
    }
    return 0;
}

// The standard input's end: a reader's word that it has seen what it needed.
DWORD WINAPI ReadToEnd(void *)
{
    char buf[256];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
    }
    return 0;
}

// --crowd N SECONDS: N clients of one process joining 0.3 s apart, each
// downloading and answering every query at a rate of its own, until they
// stop together when the standard input ends (the console's check has seen
// what it waits for), or after SECONDS at most; for the console's check of a
// full screen.
int RunCrowd(uint32_t n, uint32_t seconds)
{
    HWND manager = nullptr;
    WaitUntil([&] { return (manager = FindWindowA(nullptr, MANAGER_WINDOW_TITLE)) != nullptr; }, SOON_MS);
    if (!manager || n > 64)
        return 20;
    HANDLE input = CreateThread(nullptr, 0, ReadToEnd, nullptr, 0, nullptr);
    if (!input)
        return 22;
    static RawClient clients[64];
    double start = NowMs();
    for (uint32_t i = 0; i < n; i++) {
        RawClient &c = clients[i];
        c.manager = manager;
        c.rate = 400 + 250 * i;
        c.startMs = NowMs();
        if (!OpenRawClient(&c))
            return 21;
        char name[32];
        // Some with a quote and a backslash, which the metrics' labels escape.
        _snprintf(name, sizeof name, i % 4 == 1 ? "updater-\"q\\-%02u" : "updater-service-%02u",
                  static_cast<unsigned>(i) + 1);
        Announce(manager, c.window.load(), name, 10, 1);
        SendWord(manager, c.window.load(), MSG_OP_BEGIN, 1);
        Sleep(300); // the pace of the joins, not a wait for anything
    }
    double left = seconds * 1000.0 - (NowMs() - start);
    WaitForSingleObject(input, left > 0 ? static_cast<DWORD>(left) : 0);
    for (uint32_t i = 0; i < n; i++) {
        // What the client's last answer would say now: never less than it reported.
        uint32_t total =
            static_cast<uint32_t>((NowMs() - clients[i].startMs) * clients[i].rate / 1000) + clients[i].jump.load();
        SendWord(manager, clients[i].window.load(), MSG_STOP, total);
        CloseRawClient(&clients[i]);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "--victim"))
        return RunVictim();
    // --linger SECONDS: a process that lives until its standard input ends, or
    // SECONDS at most; left behind on purpose by the check of suite_run.py.
    if (argc > 2 && !strcmp(argv[1], "--linger")) {
        HANDLE input = CreateThread(nullptr, 0, ReadToEnd, nullptr, 0, nullptr);
        return input && WaitForSingleObject(input, static_cast<DWORD>(atoi(argv[2])) * 1000) == WAIT_OBJECT_0 ? 0 : 1;
    }
    if (argc > 2 && !strcmp(argv[1], "--restart"))
        return RunRestarts(atoi(argv[2]));
    if (argc > 3 && !strcmp(argv[1], "--crowd"))
        return RunCrowd(atoi(argv[2]), atoi(argv[3]));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
