// Driving fault_client.exe from the suite: one command line in, one reply
// line out, every wait bounded. Replies are the client's line without its '@';
// a reply that does not come in time reads "timeout".
#pragma once
#include <windows.h>

#include <stdint.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/protocol.h"
#include "support/test_support.h"

struct ClientProcess {
    HANDLE process;
    DWORD pid;
    HANDLE input;  // our end of the client's standard input
    HANDLE output; // our end of its standard output
    HANDLE reader; // thread that moves output into text
    CRITICAL_SECTION lock;
    std::string text; // output not yet taken as replies
};

// Launches a client with its standard error left on ours, so that a crash
// report reaches the test log. Null if it could not be launched.
ClientProcess *SpawnClient();
// Closes the client's input (it ends at end of input), waits up to 10 s for
// it to end, ends it otherwise, and frees the record. Harmless on null.
void EndClient(ClientProcess *client);

void Tell(ClientProcess *client, const std::string &command);
std::string Await(ClientProcess *client, DWORD timeoutMs = 20000);
// Tell, then Await.
std::string Ask(ClientProcess *client, const std::string &command, DWORD timeoutMs = 20000);
// Bounded wait for the client process to end; its exit code, or -1 if it still runs.
int64_t WaitForExit(ClientProcess *client, DWORD timeoutMs);

// The whitespace-separated words of a reply, and the number after "name=".
std::vector<std::string> Words(const std::string &reply);
int64_t Field(const std::string &reply, const char *name);
// The second number of a "name=first,second" field.
int64_t SecondField(const std::string &reply, const char *name);
// The reply's index-th word as a number (word 0 is "ok").
int64_t Number(const std::string &reply, size_t index);

// Records of one client process, in order of arrival.
std::vector<RecEntry> RecordsOf(const ManagerSession &manager, DWORD pid, uint32_t from = 0);
// How many of the records have the code.
int CountCode(const std::vector<RecEntry> &records, uint32_t code);
// Bounded wait until the client process has sent a record with code; its
// index among all records, or -1.
int WaitForCodeFrom(const ManagerSession &manager, uint32_t code, DWORD pid, uint32_t from, DWORD timeoutMs);

// What a wait for the send mutex finds at once: "free", "held", "abandoned",
// or "absent" when no process holds a handle to it.
std::string SendMutexState();

// A recording manager and the client processes that a case spawns; all of
// them end with the case, and so does a manager installed as kovMngr.EXE.
class ClientsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(StartManager(&manager)) << "the recording manager did not come up"; }
    void TearDown() override
    {
        for (ClientProcess *c : clients)
            EndClient(c);
        StopManager(&manager);
        RemoveManagerExe();
    }
    ClientProcess *Spawned()
    {
        ClientProcess *c = SpawnClient();
        if (c)
            clients.push_back(c);
        return c;
    }
    // A client with the library loaded.
    ClientProcess *LoadedClient()
    {
        ClientProcess *c = Spawned();
        return c && Ask(c, "load").compare(0, 2, "ok") == 0 ? c : nullptr;
    }
    // The client window that the client announced in its MSG_START.
    HWND AnnouncedWindow(const ClientProcess *c)
    {
        for (const RecEntry &r : RecordsOf(manager, c->pid))
            if (r.code == MSG_START)
                return reinterpret_cast<HWND>(static_cast<uintptr_t>(PayloadWord(r)));
        return nullptr;
    }
    ManagerSession manager;
    std::vector<ClientProcess *> clients;
};
