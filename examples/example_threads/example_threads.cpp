// Two managed downloads on two threads of the application. The main thread
// prints their progress, read from the update library; the manager finds the
// application over its budget and has the newer download cut short, which
// then returns MANAGED_ERR_CANCELLED.
//
// Run with the reference manager and the simulated update library (default
// capacity 7200 B/s): threshold 30 gives a budget of 2160 B/s, two downloads
// of 1500 B/s are over it, one alone is not.
#include <stdint.h>
#include <stdio.h>
#include <windows.h>
#include <zelupd.h> // the update library's own header: here the SDK's simulated one
#include <zelupdm.h>

struct Download {
    uint32_t handle; // one update handle per concurrent call
    uint32_t bytes;
    uint32_t rate;
    int32_t result;
    HANDLE thread;
};

static DWORD WINAPI RunDownload(void *param) {
    Download *d = static_cast<Download *>(param);
    // The simulated update library reads the two values as a byte count and a rate.
    d->result = zelManagedUpdate(d->handle, d->bytes, d->rate);
    return 0;
}

// The progress of each download: the bytes that the update library counts
// under its handle, read while the call runs on another thread.
static void PrintProgress(const Download *downloads, int n) {
    printf("progress:");
    for (int i = 0; i < n; i++)
        printf(" handle %lu %lu/%lu", (unsigned long)downloads[i].handle,
               (unsigned long)zelGetBytesReceived(downloads[i].handle), (unsigned long)downloads[i].bytes);
    printf("\n");
    fflush(stdout);
}

int main() {
    // The callback runs on the library's poll thread, one call at a time. A
    // lambda converts to ManagedNotifyCallback only without captures and
    // declared ZELUPDM_CALL (__stdcall): a plain one is cdecl, and casting it
    // would corrupt the stack. A ZELUPDM_CALL function does as well.
    ManagedNotifyCallback onLineChange = [](int32_t code, int32_t speed, uint32_t) ZELUPDM_CALL -> int32_t {
        if (code == NOTIFY_LINE_CHANGE) printf("line %s (%ld)\n", speed ? "up" : "down", (long)speed);
        fflush(stdout);
        return 0;
    };
    ManagedSettings settings = {30, 3, "example_threads", 0, onLineChange};
    if (zelManagedStart(&settings) != 0) {
        printf("no manager: managed mode is down\n");
        return 1;
    }

    Download downloads[2] = {{1, 21000, 1500, 0, nullptr}, {2, 21000, 1500, 0, nullptr}};
    downloads[0].thread = CreateThread(nullptr, 0, RunDownload, &downloads[0], 0, nullptr);
    // The second starts once the first moves, so that it is the newer one.
    for (int i = 0; i < 100 && zelGetBytesReceived(downloads[0].handle) == 0; i++) Sleep(50);
    downloads[1].thread = CreateThread(nullptr, 0, RunDownload, &downloads[1], 0, nullptr);
    if (!downloads[0].thread || !downloads[1].thread) {
        printf("CreateThread failed\n");
        return 1;
    }

    HANDLE threads[2] = {downloads[0].thread, downloads[1].thread};
    while (WaitForMultipleObjects(2, threads, TRUE, 1000) == WAIT_TIMEOUT) PrintProgress(downloads, 2);
    PrintProgress(downloads, 2);

    int failures = 0;
    for (Download &d : downloads) {
        CloseHandle(d.thread);
        const char *what = d.result == 0                       ? "complete"
                           : d.result == MANAGED_ERR_CANCELLED ? "cancelled by the manager"
                                                               : "failed";
        printf("download on handle %lu: %ld (%s)\n", (unsigned long)d.handle, (long)d.result, what);
        failures += d.result != 0 && d.result != MANAGED_ERR_CANCELLED;
    }
    zelManagedStop();
    return failures ? 2 : 0;
}
