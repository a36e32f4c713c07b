// A client process for the unload cases: loads zelupdm.dll at run time, runs
// one scenario, unloads it and lives on for a while. Exit code 0 means that
// everything it could see for itself held; the suite checks the manager's side.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "doubles/doubles.h"
#include "zelupdm.h"

namespace {

LONG volatile faults;

LONG CALLBACK CountFault(EXCEPTION_POINTERS *info)
{
    if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
        info->ExceptionRecord->ExceptionCode == EXCEPTION_ILLEGAL_INSTRUCTION)
        InterlockedIncrement(&faults);
    return EXCEPTION_CONTINUE_SEARCH;
}

struct Api {
    HMODULE module;
    int32_t(ZELUPDM_CALL *start)(ManagedSettings *);
    int32_t(ZELUPDM_CALL *stop)(void);
    int32_t(ZELUPDM_CALL *update)(uint32_t, uint32_t, uint32_t);
    int32_t(ZELUPDM_CALL *speed)(void);
};

bool Load(Api *api)
{
    api->module = LoadLibraryA("zelupdm.dll");
    if (!api->module)
        return false;
    api->start = reinterpret_cast<decltype(api->start)>(reinterpret_cast<void *>(GetProcAddress(api->module, "zelManagedStart")));
    api->stop = reinterpret_cast<decltype(api->stop)>(reinterpret_cast<void *>(GetProcAddress(api->module, "zelManagedStop")));
    api->update = reinterpret_cast<decltype(api->update)>(reinterpret_cast<void *>(GetProcAddress(api->module, "zelManagedUpdate")));
    api->speed = reinterpret_cast<decltype(api->speed)>(reinterpret_cast<void *>(GetProcAddress(api->module, "zelManagedGetModemSpeed")));
    return api->start && api->stop && api->update && api->speed;
}

int Fail(const char *what)
{
    printf("FAIL: %s\n", what);
    return 1;
}

struct BlockedCall {
    Api *api;
    uint32_t handle;
    int32_t result;
};

DWORD WINAPI RunBlocked(LPVOID p)
{
    BlockedCall *call = static_cast<BlockedCall *>(p);
    call->result = call->api->update(call->handle, 0, 0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    AddVectoredExceptionHandler(1, CountFault);
    const char *scenario = argc > 1 ? argv[1] : "idle";
    ManagedSettings settings = {50, 5, scenario, 0, nullptr};
    Api api = {};
    if (!Load(&api))
        return Fail("load");

    if (!strcmp(scenario, "idle")) {
        // nothing: neither a start nor a speed query
    } else if (!strcmp(scenario, "managed")) {
        if (api.start(&settings) != 0)
            return Fail("start");
        dzSetBytes(1, 25);
        api.update(1, 0, 0);
    } else if (!strcmp(scenario, "stopped")) {
        if (api.start(&settings) != 0)
            return Fail("start");
        api.stop();
    } else if (!strcmp(scenario, "speed")) {
        api.speed();
    } else if (!strcmp(scenario, "busy")) {
        // Calls still inside the update library when the library goes.
        if (api.start(&settings) != 0)
            return Fail("start");
        static BlockedCall calls[3];
        for (uint32_t i = 0; i < 3; ++i) {
            calls[i] = {&api, 10 + i, 0};
            dzSetBlocking(10 + i, 1);
            CloseHandle(CreateThread(nullptr, 0, RunBlocked, &calls[i], 0, nullptr));
            dzWaitEntered(10 + i, 1, 5000);
        }
    } else if (!strcmp(scenario, "stop-in-dllmain")) {
        // The stop runs under the loader lock: it must come back all the same.
        HMODULE application = LoadLibraryA("stop_in_dllmain.dll");
        if (!application)
            return Fail("load stop_in_dllmain.dll");
        if (api.start(&settings) != 0)
            return Fail("start");
        FreeLibrary(application);
        if (FindWindowA("kovProcess", "Velkari Dunmeric Process"))
            return Fail("the client window outlived the stop");
    } else if (!strcmp(scenario, "reload")) {
        for (int round = 0; round < 3; ++round) {
            if (round > 0 && !Load(&api))
                return Fail("reload");
            if (api.start(&settings) != 0)
                return Fail("start after reload");
            if (!FindWindowA("kovProcess", "Velkari Dunmeric Process"))
                return Fail("no client window");
            if (round < 2)
                FreeLibrary(api.module);
        }
    } else {
        return Fail("unknown scenario");
    }

    FreeLibrary(api.module);
    // Live on: a thread left behind in unloaded code would fault now.
    Sleep(3500);
    printf("starts=%u stops=%u faults=%ld\n", drCallCount(DR_START), drCallCount(DR_STOP), faults);
    fflush(stdout);
    return faults ? 2 : 0;
}
