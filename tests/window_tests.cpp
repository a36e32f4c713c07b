// The client window: what any sender may throw at it, and the class and
// window that the manager and other programs see.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string>

#include "channel/channel.h"
#include "channel/protocol.h"
#include "doubles/doubles.h"
#include "support/async_call.h"
#include "support/attached.h"
#include "support/test_support.h"

namespace {

// Long enough for a loaded machine to hand the message over, short enough
// that a send nobody answers does not hold the case up.
constexpr UINT HOSTILE_SEND_TIMEOUT_MS = 3000;

class ClientWindowInUse : public AttachedWithManager {
protected:
    int32_t Start()
    {
        ManagedSettings settings = {50, 5, "window", 0, nullptr};
        return zelManagedStart(&settings);
    }
};

// One WM_COPYDATA of 2 MiB from copydata_sender.exe, another process.
// Whether that send is answered is the platform's affair; it has ended.
bool SendOversizedFromAnotherProcess(HWND window)
{
    char command[MAX_PATH + 64];
    snprintf(command, sizeof command, "\"%s\\copydata_sender.exe\" %lx %u %u %u", ExeDir().c_str(),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window)), 2u << 20, MSG_BYTES_QUERY,
             HOSTILE_SEND_TIMEOUT_MS);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    bool ended = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
    if (!ended)
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ended;
}

// A WM_COPYDATA whose lParam is 0, from this thread, not the window's.
bool SendNullFromAnotherThread(HWND window)
{
    DWORD_PTR result = 0;
    SendMessageTimeoutA(window, WM_COPYDATA, 0, 0, SMTO_BLOCK, HOSTILE_SEND_TIMEOUT_MS, &result);
    return true;
}

// Messages that the platform cannot hand to the window (GetMessageA fails
// for them under Wine) must not end its loop: after each, a byte query is
// still answered and a cancel order still cuts the newest call short, and
// the window still ends with the stop.
TEST_F(ClientWindowInUse, AnswersAndCutsAfterMessagesItCannotTake)
{
    ASSERT_EQ(Start(), 0);
    HWND own = OwnWindow();
    HANDLE windowThread = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ModeThreadHandle(WINDOW_THREAD), GetCurrentProcess(),
                                &windowThread, SYNCHRONIZE, FALSE, 0));
    struct Sender {
        const char *what;
        bool (*send)(HWND window);
    };
    const Sender senders[] = {
        {"2 MiB from another process", SendOversizedFromAnotherProcess},
        {"no data from another thread", SendNullFromAnotherThread},
    };
    uint32_t handle = 40, bytes = 0;
    for (const Sender &s : senders) {
        SCOPED_TRACE(s.what);
        ++handle;
        bytes += 1000;
        AsyncCall call;
        BeginBlockedCall(call, handle, 1000);
        ASSERT_EQ(dzWaitEntered(handle, 1, 10000), 1);
        uint32_t from = RecordCount(manager);
        ASSERT_TRUE(s.send(own)) << "the sender did not end";

        ASSERT_EQ(ManagerCommand(manager, REC_CMD_QUERY, reinterpret_cast<WPARAM>(own)), 1)
            << "the client window is gone";
        int report = WaitForCode(manager, MSG_BYTES_REPORT, from, 10000);
        ASSERT_GE(report, 0) << "the query went unanswered: the window thread "
                             << (WaitForSingleObject(windowThread, 0) == WAIT_OBJECT_0 ? "ended" : "runs");
        EXPECT_EQ(PayloadWord(RecordAt(manager, report)), bytes);
        ManagerCommand(manager, REC_CMD_CANCEL, reinterpret_cast<WPARAM>(own));
        ASSERT_TRUE(CallDone(call, 10000)) << "the cancel order was lost";
        EXPECT_EQ(EndCall(call), MANAGED_ERR_CANCELLED);
    }
    EXPECT_EQ(WaitForSingleObject(windowThread, 0), (DWORD)WAIT_TIMEOUT) << "the window thread ended";
    ASSERT_EQ(zelManagedStop(), 0);
    EXPECT_EQ(WaitForSingleObject(windowThread, 10000), WAIT_OBJECT_0) << "WM_QUIT no longer ends the loop";
    CloseHandle(windowThread);
}

// The class and the window as the manager and other programs see them: a
// captioned, hidden top-level window of 300 by 100 in the class kovProcess,
// with the system's application icon, arrow and white background.
TEST_F(ClientWindowInUse, ClassAndWindowAreTheRegisteredOnes)
{
    ASSERT_EQ(Start(), 0);
    HWND own = OwnWindow();
    ASSERT_NE(own, nullptr);
    WNDCLASSA wc = {};
    ASSERT_TRUE(GetClassInfoA(g.moduleHandle, CLIENT_CLASS_NAME, &wc)) << "no class " CLIENT_CLASS_NAME;
    RECT rect = {};
    ASSERT_TRUE(GetWindowRect(own, &rect));
    char title[64] = {}, className[64] = {};
    GetWindowTextA(own, title, sizeof title);
    GetClassNameA(own, className, sizeof className);
    // A top-level window that is neither popup nor child always gets
    // WS_CLIPSIBLINGS, and one with a caption WS_EX_WINDOWEDGE.
    LONG style = GetWindowLongA(own, GWL_STYLE) & ~WS_CLIPSIBLINGS;
    LONG exStyle = GetWindowLongA(own, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE;
    const struct {
        const char *what;
        uintptr_t got, expected;
    } fields[] = {
        {"class style", wc.style, CS_HREDRAW | CS_VREDRAW},
        {"window procedure", reinterpret_cast<uintptr_t>(wc.lpfnWndProc), reinterpret_cast<uintptr_t>(ClientWndProc)},
        {"class extra bytes", static_cast<uintptr_t>(wc.cbClsExtra), 0},
        {"window extra bytes", static_cast<uintptr_t>(wc.cbWndExtra), 0},
        {"icon", reinterpret_cast<uintptr_t>(wc.hIcon),
         reinterpret_cast<uintptr_t>(LoadIconA(nullptr, IDI_APPLICATION))},
        {"cursor", reinterpret_cast<uintptr_t>(wc.hCursor),
         reinterpret_cast<uintptr_t>(LoadCursorA(nullptr, IDC_ARROW))},
        {"background", reinterpret_cast<uintptr_t>(wc.hbrBackground),
         reinterpret_cast<uintptr_t>(GetStockObject(WHITE_BRUSH))},
        {"menu name", reinterpret_cast<uintptr_t>(wc.lpszMenuName), 0},
        {"window style", static_cast<uintptr_t>(style), WS_CAPTION},
        {"extended style", static_cast<uintptr_t>(exStyle), 0},
        {"visible", static_cast<uintptr_t>(IsWindowVisible(own)), 0},
        {"width", static_cast<uintptr_t>(rect.right - rect.left), 300},
        {"height", static_cast<uintptr_t>(rect.bottom - rect.top), 100},
        {"owner", reinterpret_cast<uintptr_t>(GetWindow(own, GW_OWNER)), 0},
        {"parent", reinterpret_cast<uintptr_t>(GetAncestor(own, GA_PARENT)),
         reinterpret_cast<uintptr_t>(GetDesktopWindow())},
        {"menu", reinterpret_cast<uintptr_t>(GetMenu(own)), 0},
        {"instance", static_cast<uintptr_t>(GetWindowLongA(own, GWL_HINSTANCE)),
         reinterpret_cast<uintptr_t>(g.moduleHandle.load())},
    };
    for (const auto &f : fields)
        EXPECT_EQ(f.got, f.expected) << f.what;
    EXPECT_STREQ(title, CLIENT_WINDOW_TITLE);
    EXPECT_STREQ(className, CLIENT_CLASS_NAME);
    EXPECT_EQ(zelManagedStop(), 0);
}

} // namespace
