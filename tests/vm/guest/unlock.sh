# Second boot: the volume opens through the crypttab key script, cryptsetup finishes the
# encryption that brix-crypt initialised, and the file system's files are listed with checksums.
. /scenario/layout.sh
printf '%s PARTUUID=%s none luks,keyscript=/usr/sbin/brix-askpass,tries=3\n' "$VOLUME" "$ROOT_PARTUUID" > /etc/crypttab
# Read as a key file (what --key-file=- does), the key script's lone newline is a one-byte key,
# not the empty passphrase: the volume does not open that way.
CRYPTTAB_NAME=$VOLUME CRYPTTAB_SOURCE=$(readlink -f "$ROOT_LINK") CRYPTTAB_OPTIONS=luks \
    CRYPTTAB_KEY=none CRYPTTAB_TRIED=0 brix-askpass none |
    cryptsetup open --test-passphrase --key-file=- "$ROOT_LINK"
echo "@@ key-file-mode-exit $?"
/scenario/unlock-crypttab "$VOLUME" || exit 1
requirements() { cryptsetup luksDump "$ROOT_LINK" | grep -c online-reencrypt; }
echo "@@ requirements-before $(requirements)"
# The passphrase of the keyslot that brix-crypt made is the empty one: a newline on a pipe.
printf '\n' | cryptsetup reencrypt --resume-only "$ROOT_LINK"
echo "@@ reencrypt-exit $?"
echo "@@ requirements-after $(requirements)"
. /scenario/list-files.sh
list_files "/dev/mapper/$VOLUME"
cryptsetup close "$VOLUME"
echo "@@ close-exit $?"
