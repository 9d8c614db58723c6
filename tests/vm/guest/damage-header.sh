# damage-header.sh DEVICE magic|checksum
# Damages both LUKS2 binary headers: the primary at offset 0 and the secondary at the header size
# (a big-endian 64-bit number at offset 8). "magic" zeroes the 6-byte magics, "checksum" overwrites
# the first 8 bytes of the checksums at offset 448.
device=$1
size=0
for byte in $(od -An -tu1 -j8 -N8 "$device"); do size=$((size * 256 + byte)); done
for header in 0 "$size"; do
    case $2 in
        magic) dd if=/dev/zero of="$device" bs=1 count=6 seek="$header" conv=notrunc,fsync 2>/dev/null ;;
        checksum) printf 'DAMAGED!' | dd of="$device" bs=1 seek=$((header + 448)) conv=notrunc,fsync 2>/dev/null ;;
    esac
done
echo "@@ damaged $2 at 0 and $size"
