/* Preloaded into one run of brix-crypt: a device whose bytes [BAD_REGION_BEGIN, BAD_REGION_END)
 * cannot be read, as a disk with failing sectors there. Every read(2), pread(2) or pread64 of the
 * block device BAD_REGION_DEVICE ("MAJOR:MINOR") that touches the region fails with EIO, whether it
 * goes through the page cache or not; reads elsewhere, and every write, go through. The preload is
 * taken out of the environment at once, so the tools the driver starts read the device whole. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

static dev_t bad_device;
static unsigned long long bad_begin;
static unsigned long long bad_end;

__attribute__((constructor)) static void keep_to_this_process(void) {
    const char* device = getenv("BAD_REGION_DEVICE");
    const char* begin = getenv("BAD_REGION_BEGIN");
    const char* end = getenv("BAD_REGION_END");
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (device != NULL && begin != NULL && end != NULL &&
        sscanf(device, "%u:%u", &major_number, &minor_number) == 2) {
        bad_device = makedev(major_number, minor_number);
        bad_begin = strtoull(begin, NULL, 10);
        bad_end = strtoull(end, NULL, 10);
    }
    unsetenv("LD_PRELOAD");
    unsetenv("BAD_REGION_DEVICE");
    unsetenv("BAD_REGION_BEGIN");
    unsetenv("BAD_REGION_END");
}

static int touches_bad_region(int fd, off_t offset, size_t count) {
    struct stat st;
    if (bad_end <= bad_begin || count == 0 || fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) ||
        st.st_rdev != bad_device || offset < 0) {
        return 0;
    }
    const unsigned long long first = (unsigned long long)offset;
    return first < bad_end && first + count > bad_begin;
}

ssize_t read(int fd, void* buffer, size_t count) {
    static ssize_t (*real_read)(int, void*, size_t);
    if (real_read == NULL) {
        real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    }
    if (touches_bad_region(fd, lseek(fd, 0, SEEK_CUR), count)) {
        errno = EIO;
        return -1;
    }
    return real_read(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static ssize_t (*real_pread)(int, void*, size_t, off_t);
    if (real_pread == NULL) {
        real_pread = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    }
    if (touches_bad_region(fd, offset, count)) {
        errno = EIO;
        return -1;
    }
    return real_pread(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    return pread(fd, buffer, count, offset);
}
