# list_files DEVICE: mounts DEVICE read-only and reports every regular file with its MD5.
list_files() {
    mkdir -p "$ROOT_MOUNT"
    mount -o ro "$1" "$ROOT_MOUNT" || { echo "@@ mount-failed $1"; return 1; }
    (cd "$ROOT_MOUNT" && find . -type f | sort | while read -r f; do echo "@@ sum $(md5sum "$f")"; done)
    umount "$ROOT_MOUNT"
}
