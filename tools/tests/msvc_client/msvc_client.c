/* Every entry point called through the MSVC-convention import library
 * (_zelManagedStart@4 and the rest), without a C runtime: the SDK
 * toolchain's entry point calls main. Run beside the reference manager on
 * the simulated outside DLLs; prints one line per check and exits 0 only
 * when every check holds. */
#include <stdint.h>
#include <zelupdm.h>

typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(uint32_t which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *data, uint32_t size, uint32_t *written, void *overlapped);
__declspec(dllimport) HANDLE __stdcall CreateEventA(void *attributes, int manualReset, int initialState, const char *name);
__declspec(dllimport) int __stdcall SetEvent(HANDLE event);
__declspec(dllimport) uint32_t __stdcall WaitForSingleObject(HANDLE handle, uint32_t milliseconds);

#define STD_OUTPUT_HANDLE ((uint32_t)-11)
#define CONTEXT_VALUE 0x5A5A1234u

static HANDLE out;
static int failures;
static HANDLE notified;
static volatile int32_t seenCode, seenSpeed;
static volatile uint32_t seenContext;

static void Write(const char *text) {
    uint32_t n = 0, written;
    while (text[n]) n++;
    WriteFile(out, text, n, &written, 0);
}

static void WriteNumber(int32_t value) {
    char digits[12];
    int i = sizeof digits - 1;
    uint32_t v = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    digits[i] = 0;
    do {
        digits[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0) digits[--i] = '-';
    Write(digits + i);
}

static void Check(const char *what, int32_t got, int32_t want) {
    Write(got == want ? "ok   " : "FAIL ");
    Write(what);
    Write(": ");
    WriteNumber(got);
    if (got != want) {
        Write(", want ");
        WriteNumber(want);
        failures++;
    }
    Write("\n");
}

static int32_t ZELUPDM_CALL OnLineChange(int32_t code, int32_t speed, uint32_t context) {
    seenCode = code;
    seenSpeed = speed;
    seenContext = context;
    SetEvent(notified);
    return 0;
}

int main(void) {
    ManagedSettings settings;
    out = GetStdHandle(STD_OUTPUT_HANDLE);
    notified = CreateEventA(0, 0, 0, 0);

    Check("zelManagedGetModemSpeed", zelManagedGetModemSpeed(), 57600);
    settings.threshold = 0;
    settings.sampleInterval = 9;
    settings.name = "msvc";
    settings.context = CONTEXT_VALUE;
    settings.callback = OnLineChange;
    Check("zelManagedStart", zelManagedStart(&settings), 0);
    Check("threshold written back", settings.threshold, 30);
    Check("sample interval written back", settings.sampleInterval, 3);
    /* The poll thread reports the line up within one poll interval. */
    Check("notification within 10 s", (int32_t)WaitForSingleObject(notified, 10000), 0);
    Check("notification code", seenCode, NOTIFY_LINE_CHANGE);
    Check("notification speed", seenSpeed, 57600);
    Check("notification context", seenContext == CONTEXT_VALUE, 1);
    Check("zelManagedSetUpdateThreshold", zelManagedSetUpdateThreshold(40), 0);
    Check("zelManagedSetSampleInterval", zelManagedSetSampleInterval(4), 0);
    /* The simulated update library reads the values as a byte count and a rate. */
    Check("zelManagedUpdate", zelManagedUpdate(7, 2000, 8000), 0);
    Check("zelManagedIsUpdateAvailable", zelManagedIsUpdateAvailable(8, 1000), 1);
    Check("zelManagedPreparePublished", zelManagedPreparePublished(9, 1000, 8000), 0);
    Check("zelManagedStop", zelManagedStop(), 0);
    Write(failures ? "msvc_client: FAIL\n" : "msvc_client: PASS\n");
    return failures ? 1 : 0;
}
