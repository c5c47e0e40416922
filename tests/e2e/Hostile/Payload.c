/* A library of the hostile table's: loading it runs code, which says so. Copies with bytes of
   their own stand for content that no policy allows. */
#include <unistd.h>

__attribute__((constructor)) static void ran(void) {
    static const char line[] = "VL-RAN library\n";
    (void)!write(2, line, sizeof line - 1);
}
