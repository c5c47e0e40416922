/* Loads the shared object that VL_PROBE_LIBRARY names, as a program of a user does with dlopen:
   exit 0 when it loaded, 3 with the loader's message when it did not. The name comes from the
   environment, not the arguments: nothing of the start itself names the object. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
    const char* library = getenv("VL_PROBE_LIBRARY");
    if (!library) {
        fprintf(stderr, "usage: VL_PROBE_LIBRARY=<shared object> vl_dlopen_probe\n");
        return 2;
    }
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    printf("loaded\n");
    return 0;
}
