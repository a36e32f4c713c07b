/* A C99 application of the library: the public header compiles as C and the
 * import library links. Outside managed mode every call is harmless. */
#include <stdio.h>

#include "zelupdm.h"

/* The public codes as C sees them, checked where they can only be wrong:
 * at compile time. */
typedef char zelupdmCodesCheck[MANAGED_ERR_CANCELLED == -5 && MANAGED_ERR_NO_RECORD == -3 &&
                                       NOTIFY_LINE_CHANGE == 6553 && MANAGED_START_FAILED == 2
                                   ? 1
                                   : -1];

static int32_t ZELUPDM_CALL OnLineChange(int32_t code, int32_t speed, uint32_t context)
{
    (void)code;
    (void)speed;
    (void)context;
    return 0;
}

int main(void)
{
    ManagedSettings settings = {30, 3, "c client", 1, OnLineChange};
    int failures = 0;
    (void)settings;
    failures += zelManagedStop() != 0;
    failures += zelManagedSetUpdateThreshold(10) != 0;
    failures += zelManagedSetSampleInterval(4) != 0;
    printf("%s\n", failures ? "FAIL" : "ok");
    return failures;
}
