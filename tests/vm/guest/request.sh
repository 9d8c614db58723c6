# write_request: what the initramfs gives brix-crypt, an /etc/fstab naming the boot partition and
# the encryption request for the root partition.
write_request() {
    printf 'UUID=%s /boot ext4 defaults 0 2\n' "$BOOT_UUID" > /etc/fstab
    mkdir -p /etc/brix-crypt
    printf '{"device": "PARTUUID=%s", "volume": "%s", "cipher": "aes-xts-plain64", "key-size": "512"}\n' \
        "$ROOT_PARTUUID" "$VOLUME" > /etc/brix-crypt/encrypt.json
}
