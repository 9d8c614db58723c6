# First boot: brix-crypt encrypts the root partition in place, started as the initramfs starts
# it: no arguments, /etc/fstab and the request in the initramfs, a writable working directory.
. /scenario/layout.sh
. /scenario/request.sh
write_request
brix-crypt
echo "@@ brix-crypt-exit $?"
