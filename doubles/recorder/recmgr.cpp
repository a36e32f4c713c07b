// recmgr.exe: stands in for the manager. Owns a hidden top-level window with
// the manager's title and records each WM_COPYDATA in named shared memory
// before its window procedure returns, so a sender that is back from
// SendMessageA finds its message recorded.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "zelupdm_protocol.h"
#include "doubles/recorder.h"

namespace {

// Only the window thread touches these.
struct RecorderState {
    RecShared *shared;
    HWND window;
    DWORD hangMs;
    uint32_t dieOn; // 0: none
    uint32_t hangOnCode;
    DWORD hangOnMs;
    uint32_t holdOn; // 0: none
    uint32_t requestOn; // 0: none
    uint32_t request;
    HANDLE letGo;    // auto-reset, named after this process
};

RecorderState recorder;

uint32_t Fnv1a(const uint8_t *bytes, uint32_t size)
{
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

// lParam 0 is recorded as code 0 with size 0.
void RecordCopyData(HWND sender, const COPYDATASTRUCT *data)
{
    RecShared *shared = recorder.shared;
    uint32_t at = static_cast<uint32_t>(shared->count);
    if (at >= RECORDER_CAPACITY)
        return;
    RecEntry *entry = &shared->entries[at];
    memset(entry, 0, sizeof *entry);
    const uint8_t *bytes = data ? static_cast<const uint8_t *>(data->lpData) : nullptr;
    uint32_t size = data ? data->cbData : 0;
    entry->code = data ? static_cast<uint32_t>(data->dwData) : 0;
    entry->size = size;
    entry->sender = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sender));
    DWORD pid = 0;
    if (sender && GetWindowThreadProcessId(sender, &pid))
        entry->senderPid = pid;
    if (bytes) {
        entry->hash = Fnv1a(bytes, size);
        memcpy(entry->data, bytes, size < RECORDER_DATA_BYTES ? size : RECORDER_DATA_BYTES);
    } else {
        entry->hash = Fnv1a(nullptr, 0);
    }
    entry->timeMs = GetTickCount();
    // The entry is complete before count covers it.
    InterlockedExchange(&shared->count, static_cast<long>(at + 1));
}

LRESULT SendToClient(HWND client, uint32_t code, void *payload, DWORD size)
{
    if (!IsWindow(client))
        return 0;
    COPYDATASTRUCT data = {code, size, payload};
    SendMessageA(client, WM_COPYDATA, reinterpret_cast<WPARAM>(recorder.window), reinterpret_cast<LPARAM>(&data));
    return 1;
}

// Dies holding the send mutex, so that every later wait for it finds it abandoned.
void GrabMutexAndDie()
{
    HANDLE mutex = CreateMutexA(nullptr, FALSE, SEND_MUTEX_NAME);
    if (mutex)
        WaitForSingleObject(mutex, INFINITE);
    ExitProcess(0);
}

LRESULT CALLBACK RecorderWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND client = reinterpret_cast<HWND>(wParam);
    switch (message) {
    case WM_COPYDATA: {
        const COPYDATASTRUCT *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        if (recorder.dieOn && data && data->dwData == recorder.dieOn)
            TerminateProcess(GetCurrentProcess(), 3);
        RecordCopyData(client, data);
        if (recorder.requestOn && data && data->dwData == recorder.requestOn) {
            recorder.requestOn = 0;
            SendToClient(client, recorder.request, nullptr, 0);
        }
        if (recorder.hangMs)
            Sleep(recorder.hangMs);
        if (recorder.hangOnMs && data && data->dwData == recorder.hangOnCode)
            Sleep(recorder.hangOnMs);
        if (recorder.holdOn && data && data->dwData == recorder.holdOn) {
            recorder.holdOn = 0;
            WaitForSingleObject(recorder.letGo, 60000);
        }
        return 0;
    }
    case REC_CMD_QUERY:
        return SendToClient(client, MSG_BYTES_QUERY, nullptr, 0);
    case REC_CMD_CANCEL:
        return SendToClient(client, MSG_CANCEL_NEWEST, nullptr, 0);
    case REC_CMD_COPYDATA: {
        uint32_t zero = 0;
        return SendToClient(client, static_cast<uint32_t>(lParam), &zero, sizeof zero);
    }
    case REC_CMD_HANG:
        recorder.hangMs = static_cast<DWORD>(wParam);
        return 1;
    case REC_CMD_DIE_ON:
        recorder.dieOn = static_cast<uint32_t>(wParam);
        return 1;
    case REC_CMD_RESET:
        InterlockedExchange(&recorder.shared->count, 0);
        return 1;
    case REC_CMD_HANG_ON:
        recorder.hangOnCode = static_cast<uint32_t>(wParam);
        recorder.hangOnMs = static_cast<DWORD>(lParam);
        return 1;
    case REC_CMD_HOLD:
        ResetEvent(recorder.letGo);
        recorder.holdOn = static_cast<uint32_t>(wParam);
        return 1;
    case REC_CMD_REQUEST_ON:
        recorder.requestOn = static_cast<uint32_t>(wParam);
        recorder.request = static_cast<uint32_t>(lParam);
        return 1;
    case REC_CMD_GRAB_MUTEX_AND_DIE:
        GrabMutexAndDie();
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

uint64_t FileTimeMs(const FILETIME &time)
{
    return ((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000;
}

// Measured from the creation, which the launching CreateProcessA makes before
// it returns: the launcher's clock and this one start together, whatever this
// process's start-up takes on a loaded machine. False if there is no telling.
bool MsSinceCreation(uint32_t *ms)
{
    FILETIME created, exited, kernel, user, now;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return false;
    GetSystemTimeAsFileTime(&now);
    uint64_t began = FileTimeMs(created), at = FileTimeMs(now);
    *ms = at > began ? static_cast<uint32_t>(at - began) : 0;
    return true;
}

void WaitUntilWindowTime()
{
    char text[16] = {};
    if (!GetEnvironmentVariableA(RECORDER_WINDOW_AFTER_ENV, text, sizeof text))
        return;
    uint32_t after = static_cast<uint32_t>(strtoul(text, nullptr, 10));
    uint32_t since;
    while (MsSinceCreation(&since) && since < after)
        Sleep(after - since);
}

} // namespace

int main(int argc, char **argv)
{
    const char *sharedName = RECORDER_DEFAULT_SHARED;
    const char *title = MANAGER_WINDOW_TITLE;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--shared"))
            sharedName = argv[i + 1];
        else if (!strcmp(argv[i], "--title"))
            title = argv[i + 1];
    }

    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(RecShared), sharedName);
    if (!mapping)
        return 2;
    recorder.shared = static_cast<RecShared *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(RecShared)));
    if (!recorder.shared)
        return 2;
    // A mapping kept open by a test from an earlier recorder starts afresh.
    InterlockedExchange(&recorder.shared->count, 0);
    recorder.shared->ready = 0;
    recorder.shared->managerPid = GetCurrentProcessId();
    DWORD consoleIds[2] = {};
    DWORD attached = GetConsoleProcessList(consoleIds, 2);
    recorder.shared->consoleProcesses = attached;
    recorder.shared->consoleProcess = attached ? consoleIds[0] : 0;
    char letGoName[64];
    wsprintfA(letGoName, "%s%lu", RECORDER_LET_GO_PREFIX, GetCurrentProcessId());
    recorder.letGo = CreateEventA(nullptr, FALSE, FALSE, letGoName);

    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = RecorderWndProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "zelupdmRecorderWindow";
    if (!RegisterClassA(&windowClass))
        return 3;
    WaitUntilWindowTime();
    recorder.window = CreateWindowExA(0, windowClass.lpszClassName, title, WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                      nullptr, nullptr, windowClass.hInstance, nullptr);
    if (!recorder.window)
        return 3;
    uint32_t windowAfter = 0;
    MsSinceCreation(&windowAfter);
    recorder.shared->windowAfterMs = windowAfter;
    recorder.shared->window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(recorder.window));
    MemoryBarrier();
    recorder.shared->ready = 1;

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    recorder.shared->ready = 0;
    UnmapViewOfFile(recorder.shared);
    CloseHandle(mapping);
    return 0;
}
