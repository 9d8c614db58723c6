# An encryption start cut off by a power loss: cryptsetup finishes writing the LUKS2 header, the
# header is then damaged as a write cut short leaves it ("brix.damage=magic": both header magics
# zeroed; "brix.damage=checksum": both header checksums wrong), and the machine loses power at
# once, before brix-crypt learns the outcome. The next boot (scenario "resume") must roll back.
. /scenario/layout.sh
damage=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^brix\.damage=//p')
printf 'UUID=%s /boot ext4 defaults 0 2\n' "$BOOT_UUID" > /etc/fstab
mkdir -p /etc/brix-crypt /tmp/cut
printf '{"device": "PARTUUID=%s", "volume": "%s", "cipher": "aes-xts-plain64", "key-size": "512"}\n' \
    "$ROOT_PARTUUID" "$VOLUME" > /etc/brix-crypt/encrypt.json
echo 1 > /proc/sys/kernel/sysrq
cat > /tmp/cut/cryptsetup <<EOT
#!/bin/sh
/sbin/cryptsetup "\$@"
rc=\$?
echo "@@ init-only-exit \$rc"
# Everything cryptsetup wrote reaches the disk before the cut; the boot partition keeps only what
# brix-crypt made durable itself.
blockdev --flushbufs "\$(readlink -f /dev/disk/by-partuuid/$ROOT_PARTUUID)"
sh /scenario/damage-header.sh "\$(readlink -f /dev/disk/by-partuuid/$ROOT_PARTUUID)" "$damage"
echo "@@ power-cut"
echo o > /proc/sysrq-trigger
sleep 60
EOT
chmod +x /tmp/cut/cryptsetup
PATH=/tmp/cut:$PATH brix-crypt
echo "@@ brix-crypt-exit $?"
