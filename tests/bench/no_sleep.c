/* Preloaded into brix-crypt by scripts/bench: its fixed waits return at once, so that the
 * benchmark measures the work of its start and not the pauses. The preload is taken out of the
 * environment at once, so the tools the driver starts sleep as they always do. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <time.h>

__attribute__((constructor)) static void keep_to_this_process(void) { unsetenv("LD_PRELOAD"); }

int nanosleep(const struct timespec* request, struct timespec* remaining) {
    (void)request;
    (void)remaining;
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remaining) {
    (void)clock;
    (void)flags;
    (void)request;
    (void)remaining;
    return 0;
}
