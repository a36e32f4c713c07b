// The only manager: the instance mutex, the token that a capacity handed on
// by a second kovMngr.EXE must carry, and who started this one.
#include "manager.h"

#include <string.h>

#include <tlhelp32.h>

#include "zelupdm_protocol.h"

HANDLE TakeInstance()
{
    HANDLE instance = CreateMutexA(nullptr, FALSE, MANAGER_INSTANCE_MUTEX);
    if (instance && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(instance);
        instance = nullptr;
    }
    return instance;
}

// Anyone of the same user can read the token too: it keeps out stray and
// stale senders, not a process that means harm.
HANDLE PublishHandOnToken(uint32_t *token)
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uint64_t mix = static_cast<uint64_t>(counter.QuadPart) ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
                   GetTickCount() ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&counter));
    mix = (mix ^ (mix >> 30)) * 0xBF58476D1CE4E5B9ull;
    mix = (mix ^ (mix >> 27)) * 0x94D049BB133111EBull;
    uint32_t value = static_cast<uint32_t>(mix ^ (mix >> 31)) | 1u; // never 0, which takes nothing
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof value, MANAGER_HAND_ON);
    void *view = mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof value) : nullptr;
    if (view) {
        memcpy(view, &value, sizeof value);
        UnmapViewOfFile(view);
        *token = value;
    }
    return mapping;
}

namespace {

// The running manager's token, from the mapping that it made while it held
// the instance mutex; 0 while there is none (yet).
uint32_t ReadHandOnToken()
{
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, MANAGER_HAND_ON);
    if (!mapping)
        return 0;
    uint32_t token = 0;
    const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof token);
    if (view) {
        memcpy(&token, view, sizeof token);
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return token;
}

} // namespace

// The running one may still be coming up: its window and its token are
// waited for, then both go in one message.
int HandOnCapacity(uint32_t capacity)
{
    HWND running = nullptr;
    HandOn handOn = {0, capacity};
    for (int i = 0; i < 100; i++) {
        running = FindWindowA(nullptr, MANAGER_WINDOW_TITLE);
        handOn.token = ReadHandOnToken();
        if (running && handOn.token)
            break;
        Sleep(50);
    }
    COPYDATASTRUCT cds = {MANAGER_SET_CAPACITY, sizeof handOn, &handOn};
    DWORD_PTR result = 0;
    if (!running || !handOn.token ||
        !SendMessageTimeoutA(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, 5000,
                             &result)) {
        fprintf(stderr, "kovMngr: a manager runs but did not take the capacity\n");
        return 2;
    }
    printf("kovMngr: capacity %u B/s handed to the running manager\n", capacity);
    return 0;
}

// The library starts the manager from an application that has loaded
// zelupdm.dll; a manager started without arguments by anything else says so.
DWORD LibraryParent()
{
    DWORD self = GetCurrentProcessId(), parent = 0;
    HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (processes == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32 pe = {};
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32First(processes, &pe); ok; ok = Process32Next(processes, &pe)) {
        if (pe.th32ProcessID == self)
            parent = pe.th32ParentProcessID;
    }
    CloseHandle(processes);
    if (!parent)
        return 0;
    HANDLE modules = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, parent);
    if (modules == INVALID_HANDLE_VALUE)
        return 0;
    MODULEENTRY32 me = {};
    me.dwSize = sizeof me;
    bool found = false;
    for (BOOL ok = Module32First(modules, &me); ok && !found; ok = Module32Next(modules, &me))
        found = !_stricmp(me.szModule, "zelupdm.dll");
    CloseHandle(modules);
    return found ? parent : 0;
}
