// mgrclient.exe NAME SECONDS: one client process of the manager's scale
// benchmark. Through zelupdm.dll on the simulated update library: managed
// mode, a sample interval of 1 s, one long download at 2000 B/s; after
// SECONDS, a stop.
#include <windows.h>

#include <stdlib.h>

#include "zelupdm.h"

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

} // namespace

int main(int argc, char **argv) {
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
