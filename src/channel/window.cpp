// The hidden client window through which the manager reaches this process.
#include "channel/protocol.h"
#include "lifecycle/state.h"

#include <stdio.h>

LRESULT CALLBACK ClientWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_DESTROY:
    case WM_CLOSE:
        // Not destroyed here: the loop ends, and the thread takes the window with it.
        PostQuitMessage(0);
        return 0;
    case WM_COPYDATA: {
        // Only the code counts: neither payload nor sender is read. The events
        // live until this thread has ended (the stop waits for it), so a
        // request never signals a closed handle.
        const COPYDATASTRUCT *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        if (!data)
            return 0;
        if (data->dwData == MSG_BYTES_QUERY) {
            if (HANDLE event = g.reportEvent)
                SetEvent(event);
        } else if (data->dwData == MSG_CANCEL_NEWEST) {
            if (HANDLE event = g.cancelEvent)
                SetEvent(event);
        }
        return 0;
    }
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

bool ClaimWindow(HANDLE left)
{
    HANDLE unclaimed = left;
    return g.windowClaim.compare_exchange_strong(unclaimed, nullptr);
}

DWORD WINAPI RunClientWindow(LPVOID leftParameter)
{
    HANDLE left = static_cast<HANDLE>(leftParameter);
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
    // The start that made this thread gave up before it got here (a start
    // under the loader lock sees no new thread run until it is over): the
    // window is nobody's, a later mode's state is not this thread's to touch,
    // and the left event is left to it to close.
    if (!ClaimWindow(left)) {
        if (window)
            DestroyWindow(window);
        // Nobody waits on left any more: this thread's to park on at an
        // unload (the unload retires it by its handle), else to close.
        if (g.unloading)
            return LeaveModeThread(left);
        CloseHandle(left);
        return 0;
    }
    g.ownWindow = window;
    if (!window) {
        printf("Can not create application proc\n");
        fflush(stdout);
        return LeaveModeThread(left);
    }
    ShowWindow(window, SW_HIDE);

    // A start that gives up after the claim posts WM_QUIT to this thread,
    // whose queue exists from the creation on: the loop then ends at once.
    MSG message = {};
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    // Gone with the thread anyway; destroyed here so that an unload can
    // unregister the class right after.
    DestroyWindow(window);
    LeaveModeThread(left);
    return static_cast<DWORD>(message.wParam);
}
