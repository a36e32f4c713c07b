/* Prints the WINEDEBUG that the program was given. */
#include <stdio.h>
#include <stdlib.h>

int main(void) {
    const char *value = getenv("WINEDEBUG");
    printf("WINEDEBUG='%s'\n", value ? value : "(unset)");
    return 0;
}
