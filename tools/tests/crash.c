/* Says it is up, then writes through a null pointer: an unhandled fault. */
#include <stdio.h>

int main(void) {
    printf("crash: up\n");
    fflush(stdout);
    *(volatile int *)0 = 1;
    return 0;
}
