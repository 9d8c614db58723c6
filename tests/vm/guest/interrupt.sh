# An encryption start cut off by a power loss: cryptsetup finishes writing the LUKS2 header, the
# header is then damaged as a write cut short leaves it ("brix.damage=magic": both header magics
# zeroed; "brix.damage=checksum": both header checksums wrong), and the machine loses power at
# once, before brix-crypt learns the outcome. The next boot (scenario "resume") must roll back.
. /scenario/layout.sh
damage=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^brix\.damage=//p')
. /scenario/request.sh
write_request
mkdir -p /tmp/cut
echo 1 > /proc/sys/kernel/sysrq
cat > /tmp/cut/cryptsetup <<EOT
#!/bin/sh
/sbin/cryptsetup "\$@"
rc=\$?
echo "@@ init-only-exit \$rc"
# Everything cryptsetup wrote reaches the disk before the cut; the boot partition keeps only what
# brix-crypt made durable itself.
blockdev --flushbufs "\$(readlink -f $ROOT_LINK)"
sh /scenario/damage-header.sh "\$(readlink -f $ROOT_LINK)" "$damage"
echo "@@ power-cut"
echo o > /proc/sysrq-trigger
sleep 60
EOT
chmod +x /tmp/cut/cryptsetup
PATH=/tmp/cut:$PATH brix-crypt
echo "@@ brix-crypt-exit $?"
