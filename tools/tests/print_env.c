/* Prints the WINEDEBUG, WINEDLLOVERRIDES and DISPLAY that the program was given. */
#include <stdio.h>
#include <stdlib.h>

static void Print(const char *name) {
    const char *value = getenv(name);
    printf("%s='%s'\n", name, value ? value : "(unset)");
}

int main(void) {
    Print("WINEDEBUG");
    Print("WINEDLLOVERRIDES");
    Print("DISPLAY");
    return 0;
}
