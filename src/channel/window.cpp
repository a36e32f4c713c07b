// The hidden client window through which the manager reaches this process.
#include "channel/channel.h"
#include "channel/protocol.h"

#include <stdio.h>

namespace {

constexpr DWORD FAILED_GET_PAUSE_MAX_MS = 64;

} // namespace

LRESULT CALLBACK ClientWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_DESTROY:
    case WM_CLOSE:
        // Not destroyed here: the loop ends, and the thread takes the window with it.
        PostQuitMessage(0);
        return 0;
    case WM_COPYDATA: {
        // Only the code counts: neither payload nor sender is read. The
        // window's own mode hands the request on; its events live until this
        // thread has left, so a request never signals a closed handle.
        const COPYDATASTRUCT *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        const ModeRecord *mode = static_cast<const ModeRecord *>(TlsGetValue(g.windowSlot));
        if (!data || !mode)
            return 0;
        if (data->dwData == MSG_BYTES_QUERY)
            SetEvent(mode->reportEvent);
        else if (data->dwData == MSG_CANCEL_NEWEST)
            SetEvent(mode->cancelEvent);
        return 0;
    }
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

// The thread of one mode's window: it sees only its own mode, and leaves as
// soon as that mode ends.
DWORD WINAPI RunClientWindow(LPVOID parameter)
{
    ModeRecord *mode = static_cast<ModeRecord *>(parameter);
    // The window procedure runs only on this thread: the slot tells it whose
    // requests it takes.
    TlsSetValue(g.windowSlot, mode);
    HINSTANCE instance = g.moduleHandle;
    WNDCLASSA windowClass = {};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = ClientWndProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    windowClass.lpszClassName = CLIENT_CLASS_NAME;
    // A later start finds the class still registered; the creation decides.
    RegisterClassA(&windowClass);

    HWND window = CreateWindowExA(0, CLIENT_CLASS_NAME, CLIENT_WINDOW_TITLE, WS_CAPTION, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 300, 100, nullptr, nullptr, instance, nullptr);
    // Published, then the mode's state: either this thread sees the mode
    // ended, or the end came after the window (and so this thread's queue)
    // existed, and its WM_QUIT is in the queue. A start that gave up before
    // (one under the loader lock sees no new thread run until it is over)
    // leaves the window nobody's.
    mode->window = window;
    if (window && ModeEnded(mode)) {
        DestroyWindow(window);
        LeaveForGood(mode->life, ModeThreadUnit(WINDOW_THREAD));
    }
    if (!window) {
        printf("Can not create application proc\n");
        fflush(stdout);
        LeaveForGood(mode->life, ModeThreadUnit(WINDOW_THREAD));
    }
    ShowWindow(window, SW_HIDE);

    // The end of the mode posts WM_QUIT to this thread, whose queue exists
    // from the creation on: the loop then ends at once, and only then.
    // GetMessageA fails (-1) for a message sent to the window that cannot be
    // handed over, such as a WM_COPYDATA of megabytes from any process of the
    // session, or one without data from another thread: that message is lost,
    // and the window goes on serving. Failures in a row pause, growing to
    // FAILED_GET_PAUSE_MAX_MS, so that one that repeats does not spin.
    MSG message = {};
    DWORD pause = 0;
    for (;;) {
        BOOL got = GetMessageA(&message, nullptr, 0, 0);
        if (got == 0)
            break;
        if (got == -1) {
            if (pause)
                Sleep(pause);
            pause = pause ? pause * 2 : 1;
            if (pause > FAILED_GET_PAUSE_MAX_MS)
                pause = FAILED_GET_PAUSE_MAX_MS;
            continue;
        }
        pause = 0;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    // Gone with the thread anyway; destroyed here so that an unload can
    // unregister the class right after.
    DestroyWindow(window);
    LeaveForGood(mode->life, ModeThreadUnit(WINDOW_THREAD));
}
