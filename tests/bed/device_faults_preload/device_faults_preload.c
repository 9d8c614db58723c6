/* Preloaded into one run of brix-crypt: faults of the disk it works on, struck by what it does to
 * the block device FAULT_DEVICE ("MAJOR:MINOR").
 *   FAULT_UNREADABLE=BEGIN-END  the device's bytes [BEGIN, END) cannot be read, as a disk with
 *                               failing sectors there: every read(2), pread(2) or pread64 of the
 *                               device that touches them fails with EIO, through the page cache or
 *                               not; reads elsewhere, and every write, go through.
 *   FAULT_READ_ONLY_AFTER_SYNC=DIR  once an fsync of the device has returned, the file system
 *                               mounted on DIR turns read-only, as one that hit an error does
 *                               (errors=remount-ro): every later change to it fails with EROFS.
 * The preload is taken out of the environment at once, so the tools the driver starts work as
 * always. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

static dev_t fault_device;
static int device_given;
static unsigned long long bad_begin;
static unsigned long long bad_end;
static char read_only_dir[4096];

__attribute__((constructor)) static void keep_to_this_process(void) {
    const char* device = getenv("FAULT_DEVICE");
    const char* unreadable = getenv("FAULT_UNREADABLE");
    const char* read_only = getenv("FAULT_READ_ONLY_AFTER_SYNC");
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (device != NULL && sscanf(device, "%u:%u", &major_number, &minor_number) == 2) {
        fault_device = makedev(major_number, minor_number);
        device_given = 1;
    }
    if (unreadable != NULL && sscanf(unreadable, "%llu-%llu", &bad_begin, &bad_end) != 2) {
        bad_begin = bad_end = 0;
    }
    if (read_only != NULL) {
        snprintf(read_only_dir, sizeof(read_only_dir), "%s", read_only);
    }
    unsetenv("LD_PRELOAD");
    unsetenv("FAULT_DEVICE");
    unsetenv("FAULT_UNREADABLE");
    unsetenv("FAULT_READ_ONLY_AFTER_SYNC");
}

static int is_fault_device(int fd) {
    struct stat st;
    return device_given && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == fault_device;
}

static int touches_bad_region(int fd, off_t offset, size_t count) {
    if (bad_end <= bad_begin || count == 0 || offset < 0 || !is_fault_device(fd)) {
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

int fsync(int fd) {
    static int (*real_fsync)(int);
    if (real_fsync == NULL) {
        real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    }
    const int result = real_fsync(fd);
    if (read_only_dir[0] != '\0' && is_fault_device(fd)) {
        const int saved = errno;
        if (mount(NULL, read_only_dir, NULL, MS_REMOUNT | MS_RDONLY, NULL) != 0) {
            perror("device_faults_preload: cannot turn the boot partition read-only");
        }
        errno = saved;
    }
    return result;
}
