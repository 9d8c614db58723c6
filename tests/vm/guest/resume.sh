# The boot after a cut-off start: brix-crypt finds the fingerprint of the unfinished start and
# rolls the device back through a device-mapper view; the file system's files are then listed.
. /scenario/layout.sh
printf 'UUID=%s /boot ext4 defaults 0 2\n' "$BOOT_UUID" > /etc/fstab
mkdir -p /etc/brix-crypt
printf '{"device": "PARTUUID=%s", "volume": "%s", "cipher": "aes-xts-plain64", "key-size": "512"}\n' \
    "$ROOT_PARTUUID" "$VOLUME" > /etc/brix-crypt/encrypt.json
brix-crypt
echo "@@ brix-crypt-exit $?"
echo "@@ mappings $(ls /dev/mapper | grep -vc '^control$')"
. /scenario/list-files.sh
list_files "/dev/disk/by-partuuid/$ROOT_PARTUUID"
