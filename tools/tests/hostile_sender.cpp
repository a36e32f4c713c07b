// hostile_sender.exe: a process of the desktop that is no client, for the
// manager's suite. It finds the manager's window by title and sends it what
// a stray or hostile program could:
//   big                      one WM_COPYDATA of 2 MiB
//   names SECONDS            names only, from 64 client-class windows, 64
//                            plain ones and made-up handles, over and over
//   capacity VALUE           the capacity code without the hand-on token
//   speak WINDOW SECONDS     operations and jumping reports in the name of
//                            the client window WINDOW (hex)
//   settext                  a new title for the manager's window
//   quit                     WM_QUIT posted to its window and to its thread
//   ncdestroy                WM_NCDESTROY sent to its window
//   setparent                its window made a child of one of this process
//   impostor                 a window of this process with the manager's title
//   setparent-exit           its window made a child of one of this process,
//                            which ends at once
//   fill SECONDS             64 client windows of this process, each started,
//                            kept for SECONDS ("ready" once all are sent)
// It prints "ready" once its windows exist and exits 0 when done, 1 when
// the manager is not there, 2 for a bad command line.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "zelupdm_protocol.h"
#include "manager/manager.h"

namespace {

HWND manager;

bool Send(HWND from, uint32_t code, const void *data, uint32_t size) {
    COPYDATASTRUCT cds = {code, size, const_cast<void *>(data)};
    DWORD_PTR r = 0;
    return SendMessageTimeoutA(manager, WM_COPYDATA, (WPARAM)from, (LPARAM)&cds, SMTO_ABORTIFHUNG, 5000, &r) != 0;
}

bool SendWord(HWND from, uint32_t code, uint32_t value) { return Send(from, code, &value, 4); }

HWND Window(const char *cls) {
    return CreateWindowExA(0, cls, CLIENT_WINDOW_TITLE, WS_CAPTION, 0, 0, 10, 10, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

void Ready() {
    printf("ready\n");
    fflush(stdout);
}

// After the hostile act, for a test that looks at what it did.
void Sent() {
    printf("sent\n");
    fflush(stdout);
}

int Big() {
    std::vector<char> payload(2 * 1024 * 1024, 'x');
    Ready();
    Send(nullptr, MSG_CLIENT_NAME, payload.data(), (uint32_t)payload.size());
    return 0;
}

int Names(DWORD seconds) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = CLIENT_CLASS_NAME;
    RegisterClassA(&wc);
    wc.lpszClassName = "hostilePlain";
    RegisterClassA(&wc);
    std::vector<HWND> windows;
    for (int i = 0; i < 64; i++) windows.push_back(Window(CLIENT_CLASS_NAME));
    for (int i = 0; i < 64; i++) windows.push_back(Window("hostilePlain"));
    for (uint32_t i = 0; i < 256; i++) windows.push_back((HWND)(uintptr_t)(0x00D00000u + 2 * i));
    Ready();
    DWORD began = GetTickCount();
    char name[32];
    while (GetTickCount() - began < seconds * 1000) {
        for (size_t i = 0; i < windows.size(); i++) {
            int n = _snprintf(name, sizeof name, "stray%u", (unsigned)i);
            Send(windows[i], MSG_CLIENT_NAME, name, (uint32_t)n + 1);
        }
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    return 0;
}

int WrongCapacity(uint32_t value) {
    Ready();
    // The old form, a bare value; then the new size with tokens that are
    // not the running manager's.
    Send(nullptr, MANAGER_SET_CAPACITY, &value, 4);
    Send((HWND)(uintptr_t)0x1234, MANAGER_SET_CAPACITY, &value, 4);
    for (uint32_t token : {0u, 1u, 0xFFFFFFFFu}) {
        HandOn h = {token, value};
        Send(nullptr, MANAGER_SET_CAPACITY, &h, sizeof h);
    }
    return 0;
}

int Speak(HWND victim, DWORD seconds) {
    Ready();
    DWORD began = GetTickCount();
    uint32_t total = 0;
    for (uint32_t id = 1; GetTickCount() - began < seconds * 1000; id++) {
        SendWord(victim, MSG_OP_BEGIN, 0x7000 + id);
        total += 1000000; // a megabyte in a few milliseconds
        SendWord(victim, MSG_BYTES_REPORT, total);
    }
    return 0;
}

int SetText() {
    Ready();
    DWORD_PTR r = 0;
    SendMessageTimeoutA(manager, WM_SETTEXT, 0, (LPARAM) "not the manager", SMTO_ABORTIFHUNG, 5000, &r);
    SetWindowTextA(manager, "not the manager either");
    return 0;
}

int Quit() {
    Ready();
    PostMessageA(manager, WM_QUIT, 0, 0);
    PostThreadMessageA(GetWindowThreadProcessId(manager, nullptr), WM_QUIT, 0, 0);
    return 0;
}

int NcDestroy() {
    Ready();
    DWORD_PTR r = 0;
    SendMessageTimeoutA(manager, WM_NCDESTROY, 0, 0, SMTO_ABORTIFHUNG, 5000, &r);
    Sent();
    return 0;
}

// Holds its windows for 3 s after its act.
int Reparent(bool impostor) {
    HWND parent = Window("STATIC");
    Ready();
    if (impostor) SetWindowTextA(parent, MANAGER_WINDOW_TITLE);
    else SetParent(manager, parent);
    Sent();
    // The parent stays for a while: a child of a window that is gone goes with it.
    for (DWORD began = GetTickCount(); GetTickCount() - began < 3000;) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    return 0;
}

int Fill(DWORD seconds) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = CLIENT_CLASS_NAME;
    RegisterClassA(&wc);
    for (int i = 0; i < 64; i++) {
        HWND w = Window(CLIENT_CLASS_NAME);
        char name[16];
        int n = _snprintf(name, sizeof name, "fill%d", i);
        StartRecord start = {(uint32_t)(uintptr_t)w, 0, 100, 1};
        Send(w, MSG_CLIENT_NAME, name, (uint32_t)n + 1);
        Send(w, MSG_START, &start, sizeof start);
    }
    Ready();
    DWORD began = GetTickCount();
    while (GetTickCount() - began < seconds * 1000) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    for (int i = 0; i < 100 && !(manager = FindWindowA(nullptr, MANAGER_WINDOW_TITLE)); i++) Sleep(50);
    if (!manager) return 1;
    const char *mode = argv[1];
    if (!strcmp(mode, "big")) return Big();
    if (!strcmp(mode, "settext")) return SetText();
    if (!strcmp(mode, "quit")) return Quit();
    if (!strcmp(mode, "ncdestroy")) return NcDestroy();
    if (!strcmp(mode, "setparent")) return Reparent(false);
    if (!strcmp(mode, "impostor")) return Reparent(true);
    if (!strcmp(mode, "setparent-exit")) {
        Ready();
        SetParent(manager, Window("STATIC"));
        Sent();
        return 0;
    }
    if (!strcmp(mode, "fill") && argc == 3) return Fill(strtoul(argv[2], nullptr, 10));
    if (!strcmp(mode, "names") && argc == 3) return Names(strtoul(argv[2], nullptr, 10));
    if (!strcmp(mode, "capacity") && argc == 3) return WrongCapacity(strtoul(argv[2], nullptr, 10));
    if (!strcmp(mode, "speak") && argc == 4)
        return Speak((HWND)(uintptr_t)strtoul(argv[2], nullptr, 16), strtoul(argv[3], nullptr, 10));
    return 2;
}
