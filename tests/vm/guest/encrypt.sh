# First boot: brix-crypt encrypts the root partition in place, started as the initramfs starts
# it: no arguments, /etc/fstab and the request in the initramfs, a writable working directory.
. /scenario/layout.sh
printf 'UUID=%s /boot ext4 defaults 0 2\n' "$BOOT_UUID" > /etc/fstab
mkdir -p /etc/brix-crypt
printf '{"device": "PARTUUID=%s", "volume": "%s", "cipher": "aes-xts-plain64", "key-size": "512"}\n' \
    "$ROOT_PARTUUID" "$VOLUME" > /etc/brix-crypt/encrypt.json
brix-crypt
echo "@@ brix-crypt-exit $?"
