/* Preloaded into brix-crypt by scripts/bench: its fixed waits return at once, so that the
 * benchmark measures the work of its start and not the pauses. Each wait taken out is recorded,
 * as its length in seconds on a line of its own, in the file that NO_SLEEP_RECORD names: the
 * bench checks there that the preload reached brix-crypt itself. When SELF_PEAK_RECORD names a
 * file, the process's own peak resident memory (KiB, its children not counted) is written there
 * at its exit. The preload is taken out of the environment at once, so the tools the driver
 * starts sleep as they always do. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static const char* record_path;
static const char* peak_path;

__attribute__((constructor)) static void keep_to_this_process(void) {
    record_path = getenv("NO_SLEEP_RECORD");
    peak_path = getenv("SELF_PEAK_RECORD");
    unsetenv("LD_PRELOAD");
    unsetenv("NO_SLEEP_RECORD");
    unsetenv("SELF_PEAK_RECORD");
}

static void append_line(const char* path, const char* line, int length) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, line, (size_t)length) != length) {
            /* A record cut short shows as a missing figure, which fails the bench. */
        }
        close(fd);
    }
}

__attribute__((destructor)) static void record_peak(void) {
    struct rusage usage;
    if (peak_path == NULL || getrusage(RUSAGE_SELF, &usage) != 0) {
        return;
    }
    char line[32];
    append_line(peak_path, line, snprintf(line, sizeof(line), "%ld\n", usage.ru_maxrss));
}

static void record(const struct timespec* request) {
    if (record_path == NULL || request == NULL) {
        return;
    }
    char line[64];
    append_line(record_path, line,
                snprintf(line, sizeof(line), "%lld.%09ld\n", (long long)request->tv_sec, request->tv_nsec));
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
    (void)remaining;
    record(request);
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remaining) {
    (void)remaining;
    if (request != NULL && (flags & TIMER_ABSTIME) != 0) {
        /* A wait until a point in time: record how far off that point was. */
        struct timespec now;
        clock_gettime(clock, &now);
        struct timespec wait = {request->tv_sec - now.tv_sec, request->tv_nsec - now.tv_nsec};
        if (wait.tv_nsec < 0) {
            wait.tv_sec -= 1;
            wait.tv_nsec += 1000000000L;
        }
        record(&wait);
        return 0;
    }
    record(request);
    return 0;
}
