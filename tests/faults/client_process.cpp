#include "faults/client_process.h"

#include "channel/protocol.h"

#include <stdlib.h>
#include <string.h>

namespace {

DWORD WINAPI ReadOutput(LPVOID p)
{
    ClientProcess *client = static_cast<ClientProcess *>(p);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(client->output, buffer, sizeof buffer, &got, nullptr) && got) {
        EnterCriticalSection(&client->lock);
        client->text.append(buffer, got);
        LeaveCriticalSection(&client->lock);
    }
    return 0;
}

// The next reply line, if one has come; other lines are the library's own.
bool TakeReply(ClientProcess *client, std::string *reply)
{
    EnterCriticalSection(&client->lock);
    bool found = false;
    for (size_t end; !found && (end = client->text.find('\n')) != std::string::npos;) {
        std::string line = client->text.substr(0, end);
        client->text.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '@') {
            *reply = line.substr(1);
            found = true;
        }
    }
    LeaveCriticalSection(&client->lock);
    return found;
}

} // namespace

ClientProcess *SpawnClient()
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE inRead, inWrite, outRead, outWrite;
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0))
        return nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
        CloseHandle(inRead);
        CloseHandle(inWrite);
        return nullptr;
    }
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    std::string command = "\"" + ExeDir() + "\\fault_client.exe\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info = {};
    BOOL created = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (!created) {
        CloseHandle(inWrite);
        CloseHandle(outRead);
        return nullptr;
    }
    CloseHandle(info.hThread);
    ClientProcess *client = new ClientProcess{};
    client->process = info.hProcess;
    client->pid = info.dwProcessId;
    client->input = inWrite;
    client->output = outRead;
    InitializeCriticalSection(&client->lock);
    client->reader = CreateThread(nullptr, 0, ReadOutput, client, 0, nullptr);
    return client;
}

void EndClient(ClientProcess *client)
{
    if (!client)
        return;
    CloseHandle(client->input);
    if (WaitForSingleObject(client->process, 10000) != WAIT_OBJECT_0) {
        TerminateProcess(client->process, 99);
        WaitForSingleObject(client->process, 10000);
    }
    // The output pipe ends with the process; the reader then returns.
    WaitForSingleObject(client->reader, 10000);
    CloseHandle(client->reader);
    CloseHandle(client->output);
    CloseHandle(client->process);
    DeleteCriticalSection(&client->lock);
    delete client;
}

void Tell(ClientProcess *client, const std::string &command)
{
    std::string line = command + "\n";
    DWORD written = 0;
    WriteFile(client->input, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string Await(ClientProcess *client, DWORD timeoutMs)
{
    std::string reply;
    if (!WaitUntil([&] { return TakeReply(client, &reply); }, timeoutMs))
        return "timeout";
    return reply;
}

std::string Ask(ClientProcess *client, const std::string &command, DWORD timeoutMs)
{
    Tell(client, command);
    return Await(client, timeoutMs);
}

int64_t WaitForExit(ClientProcess *client, DWORD timeoutMs)
{
    if (WaitForSingleObject(client->process, timeoutMs) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(client->process, &code);
    return code;
}

std::vector<std::string> Words(const std::string &reply)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < reply.size()) {
        size_t end = reply.find(' ', at);
        if (end == std::string::npos)
            end = reply.size();
        if (end > at)
            words.push_back(reply.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

int64_t Field(const std::string &reply, const char *name)
{
    std::string key = std::string(" ") + name + "=";
    size_t at = (" " + reply).find(key);
    return at == std::string::npos ? -1 : strtoll(reply.c_str() + at + key.size() - 1, nullptr, 0);
}

int64_t SecondField(const std::string &reply, const char *name)
{
    std::string key = std::string(" ") + name + "=";
    size_t at = (" " + reply).find(key);
    if (at == std::string::npos)
        return -1;
    size_t comma = reply.find(',', at);
    return comma == std::string::npos ? -1 : strtoll(reply.c_str() + comma + 1, nullptr, 0);
}

int64_t Number(const std::string &reply, size_t index)
{
    std::vector<std::string> words = Words(reply);
    return index < words.size() ? strtoll(words[index].c_str(), nullptr, 0) : -1;
}

std::vector<RecEntry> RecordsOf(const ManagerSession &manager, DWORD pid, uint32_t from)
{
    std::vector<RecEntry> mine;
    for (const RecEntry &r : Records(manager, from))
        if (r.senderPid == pid)
            mine.push_back(r);
    return mine;
}

int CountCode(const std::vector<RecEntry> &records, uint32_t code)
{
    int n = 0;
    for (const RecEntry &r : records)
        n += r.code == code;
    return n;
}

int WaitForCodeFrom(const ManagerSession &manager, uint32_t code, DWORD pid, uint32_t from, DWORD timeoutMs)
{
    int found = -1;
    WaitUntil(
        [&] {
            for (uint32_t i = from, n = RecordCount(manager); i < n; ++i) {
                RecEntry r = RecordAt(manager, i);
                if (r.code == code && r.senderPid == pid) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

std::string SendMutexState()
{
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, SEND_MUTEX_NAME);
    if (!mutex)
        return "absent";
    DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
        ReleaseMutex(mutex);
    CloseHandle(mutex);
    return waited == WAIT_OBJECT_0 ? "free" : waited == WAIT_ABANDONED ? "abandoned" : "held";
}

