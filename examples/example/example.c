/* A managed download: the manager may sample it and cut it short. */
#include <stdio.h>
#include <zelupdm.h>

static int32_t ZELUPDM_CALL on_line_change(int32_t code, int32_t speed, uint32_t context) {
    if (code == NOTIFY_LINE_CHANGE)
        printf("%s: line %s (%ld)\n", (const char *)(uintptr_t)context, speed ? "up" : "down", (long)speed);
    return 0;
}

int main(void) {
    static const char name[] = "example";
    ManagedSettings settings = {30, 3, name, (uint32_t)(uintptr_t)name, on_line_change};
    if (zelManagedStart(&settings) != 0) {
        printf("no manager: managed mode is down\n");
        return 1;
    }
    /* The handle and the two values belong to the update library; the
     * simulated one reads them as a byte count and a rate. */
    int32_t result = zelManagedUpdate(1, 4000, 4000);
    printf("zelManagedUpdate: %ld%s\n", (long)result, result == MANAGED_ERR_CANCELLED ? " (cancelled by the manager)" : "");
    zelManagedStop();
    return result == 0 || result == MANAGED_ERR_CANCELLED ? 0 : 2;
}
