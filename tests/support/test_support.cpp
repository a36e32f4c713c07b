#include "support/test_support.h"

#include <tlhelp32.h>

#include <string.h>

#include <algorithm>

#include "channel/protocol.h"

std::string ExeDir()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, length);
    size_t slash = dir.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
}

/* ---- the recording manager ---- */

bool ManagerWindowExists() { return FindWindowA(nullptr, MANAGER_WINDOW_TITLE) != nullptr; }

static bool MapShared(ManagerSession *session, const char *sharedName, DWORD timeoutMs)
{
    return WaitUntil(
        [&] {
            if (!session->mapping)
                session->mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, sharedName);
            if (session->mapping && !session->shared)
                session->shared = static_cast<RecShared *>(
                    MapViewOfFile(session->mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(RecShared)));
            // A recorder that died before its window came up ends the wait early.
            if (session->process && WaitForSingleObject(session->process, 0) == WAIT_OBJECT_0)
                return true;
            return session->shared && session->shared->ready;
        },
        timeoutMs) &&
           session->shared && session->shared->ready;
}

static bool CameUp(ManagerSession *session, const char *sharedName, const char *title)
{
    if (!MapShared(session, sharedName, 10000))
        return false;
    session->window = reinterpret_cast<HWND>(static_cast<uintptr_t>(session->shared->window));
    // ready is set once the window exists; the title must find the same one.
    return WaitUntil([&] { return FindWindowA(nullptr, title) == session->window; }, 10000);
}

bool StartRecorder(ManagerSession *session, const char *sharedName, const char *title)
{
    *session = {};
    const char *name = sharedName ? sharedName : RECORDER_DEFAULT_SHARED;
    const char *shownTitle = title ? title : MANAGER_WINDOW_TITLE;
    if (FindWindowA(nullptr, shownTitle))
        return false; // another recorder would take the messages

    std::string command = "\"" + ExeDir() + "\\recmgr.exe\"";
    if (sharedName)
        command += std::string(" --shared \"") + sharedName + "\"";
    if (title)
        command += std::string(" --title \"") + title + "\"";
    std::vector<char> line(command.begin(), command.end());
    line.push_back(0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return false;
    CloseHandle(info.hThread);
    session->process = info.hProcess;

    bool up = CameUp(session, name, shownTitle);
    if (!up)
        StopManager(session);
    return up;
}

bool StartManager(ManagerSession *session, bool attach)
{
    if (!attach)
        return StartRecorder(session, nullptr, nullptr);
    *session = {};
    bool up = CameUp(session, RECORDER_DEFAULT_SHARED, MANAGER_WINDOW_TITLE);
    if (up) {
        DWORD pid = 0;
        GetWindowThreadProcessId(session->window, &pid);
        session->process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    }
    if (!up)
        StopManager(session);
    return up;
}

void StopManager(ManagerSession *session)
{
    HWND window = session->window;
    if (session->process) {
        TerminateProcess(session->process, 0);
        WaitForSingleObject(session->process, 10000);
        CloseHandle(session->process);
    }
    if (session->shared)
        UnmapViewOfFile(session->shared);
    if (session->mapping)
        CloseHandle(session->mapping);
    if (window)
        WaitUntil([&] { return !IsWindow(window); }, 10000);
    *session = {};
}

uint32_t RecordCount(const ManagerSession &session)
{
    uint32_t count = static_cast<uint32_t>(InterlockedCompareExchange(&session.shared->count, 0, 0));
    return count < RECORDER_CAPACITY ? count : RECORDER_CAPACITY;
}

RecEntry RecordAt(const ManagerSession &session, uint32_t index) { return session.shared->entries[index]; }

std::vector<RecEntry> Records(const ManagerSession &session, uint32_t from)
{
    std::vector<RecEntry> out;
    for (uint32_t i = from, n = RecordCount(session); i < n; ++i)
        out.push_back(RecordAt(session, i));
    return out;
}

std::vector<uint32_t> RecordCodes(const ManagerSession &session, uint32_t from)
{
    std::vector<uint32_t> codes;
    for (uint32_t i = from, n = RecordCount(session); i < n; ++i)
        codes.push_back(session.shared->entries[i].code);
    return codes;
}

bool WaitForRecords(const ManagerSession &session, uint32_t count, DWORD timeoutMs)
{
    return WaitUntil([&] { return RecordCount(session) >= count; }, timeoutMs);
}

int WaitForCode(const ManagerSession &session, uint32_t code, uint32_t from, DWORD timeoutMs)
{
    int found = -1;
    uint32_t next = from;
    WaitUntil(
        [&] {
            for (uint32_t n = RecordCount(session); next < n; ++next) {
                if (session.shared->entries[next].code == code) {
                    found = static_cast<int>(next);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

LRESULT ManagerCommand(const ManagerSession &session, UINT command, WPARAM wParam, LPARAM lParam)
{
    return SendMessageA(session.window, command, wParam, lParam);
}

uint32_t PayloadWord(const RecEntry &entry, int index)
{
    uint32_t word = 0;
    if (index >= 0 && 4u * index + 4 <= RECORDER_DATA_BYTES)
        memcpy(&word, entry.data + 4 * index, 4);
    return word;
}

uint32_t PayloadHash(const void *bytes, uint32_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < size; ++i)
        hash = (hash ^ p[i]) * 16777619u;
    return hash;
}

static std::string ManagerExePath()
{
    char dir[MAX_PATH];
    UINT length = GetSystemDirectoryA(dir, MAX_PATH);
    return std::string(dir, length) + "\\" MANAGER_EXE_NAME;
}

bool InstallManagerExe()
{
    std::string from = ExeDir() + "\\recmgr.exe";
    return CopyFileA(from.c_str(), ManagerExePath().c_str(), FALSE) != 0;
}

void RemoveManagerExe() { DeleteFileA(ManagerExePath().c_str()); }

bool ManagerExeInstalled() { return GetFileAttributesA(ManagerExePath().c_str()) != INVALID_FILE_ATTRIBUTES; }

void EndEveryManager()
{
    WaitUntil(
        [] {
            HWND window = FindWindowA(nullptr, MANAGER_WINDOW_TITLE);
            if (!window)
                return true;
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
                TerminateProcess(process, 0);
                WaitForSingleObject(process, 5000);
                CloseHandle(process);
            }
            return false;
        },
        10000);
}

uint32_t CountProcessesNamed(const char *fileName)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    uint32_t count = 0;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        count += _stricmp(entry.szExeFile, fileName) == 0;
    CloseHandle(snapshot);
    return count;
}

void ManagerLetGo(const ManagerSession &session)
{
    std::string name = RECORDER_LET_GO_PREFIX + std::to_string(session.shared->managerPid);
    if (HANDLE letGo = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
        SetEvent(letGo);
        CloseHandle(letGo);
    }
}

/* ---- the test process ---- */

uint32_t CountThreads()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    uint32_t count = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self)
            ++count;
    CloseHandle(snapshot);
    return count;
}

std::vector<DWORD> ThreadIds()
{
    std::vector<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return ids;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self)
            ids.push_back(entry.th32ThreadID);
    CloseHandle(snapshot);
    return ids;
}

uint32_t NewThreadsSince(const std::vector<DWORD> &before)
{
    uint32_t fresh = 0;
    for (DWORD id : ThreadIds())
        fresh += std::find(before.begin(), before.end(), id) == before.end();
    return fresh;
}

namespace {

typedef LONG(WINAPI *QuerySystemInformation)(ULONG, PVOID, ULONG, PULONG);

constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

struct HandleEntryEx {
    PVOID object;
    ULONG_PTR processId;
    ULONG_PTR handleValue;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG attributes;
    ULONG reserved;
};
static_assert(sizeof(HandleEntryEx) == 28, "SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX on 32-bit");

struct HandleInformationEx {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntryEx handles[1];
};

// Every handle of every process, from the kernel's own table; -1 if refused.
int32_t CountBySystemInformation()
{
    QuerySystemInformation query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!query)
        return -1;
    int32_t count = -1;
    ULONG size = 1 << 16;
    for (int attempt = 0; attempt < 8 && count < 0; ++attempt, size *= 4) {
        void *buffer = HeapAlloc(GetProcessHeap(), 0, size);
        if (!buffer)
            break;
        ULONG needed = 0;
        LONG status = query(kSystemExtendedHandleInformation, buffer, size, &needed);
        if (status == 0) {
            const HandleInformationEx *info = static_cast<const HandleInformationEx *>(buffer);
            ULONG_PTR self = GetCurrentProcessId();
            count = 0;
            for (ULONG_PTR i = 0; i < info->count; ++i)
                if (info->handles[i].processId == self)
                    ++count;
        }
        HeapFree(GetProcessHeap(), 0, buffer);
        if (status != 0 && status != kStatusInfoLengthMismatch)
            break;
    }
    return count;
}

// Asks about every handle value in turn; slower, but needs nothing from ntdll.
int32_t CountByProbe()
{
    int32_t count = 0;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            ++count;
    }
    return count;
}

const char *handleMethod = "none";

LONG faults;
PVOID faultHandler;

LONG CALLBACK CountFault(EXCEPTION_POINTERS *info)
{
    DWORD code = info->ExceptionRecord->ExceptionCode;
    if (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_ILLEGAL_INSTRUCTION)
        InterlockedIncrement(&faults);
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

int32_t CountHandles()
{
    int32_t count = CountBySystemInformation();
    if (count > 0) {
        handleMethod = "system handle information";
        return count;
    }
    count = CountByProbe();
    handleMethod = count > 0 ? "probe" : "none";
    return count > 0 ? count : -1;
}

const char *HandleCountMethod() { return handleMethod; }

void InstallFaultCounter()
{
    InterlockedExchange(&faults, 0);
    if (!faultHandler)
        faultHandler = AddVectoredExceptionHandler(1, CountFault);
}

void RemoveFaultCounter()
{
    if (faultHandler)
        RemoveVectoredExceptionHandler(faultHandler);
    faultHandler = nullptr;
}

long FaultCount() { return InterlockedCompareExchange(&faults, 0, 0); }

double NowMs()
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return count.QuadPart * 1000.0 / frequency.QuadPart;
}

namespace {

DWORD WINAPI HoldSendMutex(LPVOID p)
{
    MutexHolder *holder = static_cast<MutexHolder *>(p);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, SEND_MUTEX_NAME);
    WaitForSingleObject(mutex, INFINITE);
    SetEvent(holder->held);
    WaitForSingleObject(holder->release, INFINITE);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return 0;
}

} // namespace

bool HoldMutex(MutexHolder &holder)
{
    holder.held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    holder.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    holder.thread = CreateThread(nullptr, 0, HoldSendMutex, &holder, 0, nullptr);
    return holder.thread && WaitForSingleObject(holder.held, 10000) == WAIT_OBJECT_0;
}

void LetGo(MutexHolder &holder)
{
    SetEvent(holder.release);
    WaitForSingleObject(holder.thread, 10000);
    CloseHandle(holder.thread);
    CloseHandle(holder.held);
    CloseHandle(holder.release);
}

bool Returned(HANDLE thread, DWORD expected)
{
    DWORD code = STILL_ACTIVE;
    bool ended = WaitForSingleObject(thread, 20000) == WAIT_OBJECT_0 && GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return ended && code == expected;
}
