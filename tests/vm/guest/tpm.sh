# TPM boot. A volume whose passphrase is sealed to PCRs 7 and 8 of the guest's TPM opens through
# the key script without a question (no splash runs yet: a question would fail). Once PCR 8 is
# extended the unseal fails: the key script prints nothing, and from its sixth call for the volume
# on it asks for the recovery key on the splash, which the host types on the splash's terminal
# (the second serial port). Last, the TPM is driven into dictionary-attack lockout and
# brix-crypt's start clears it.
. /scenario/layout.sh
device=$(readlink -f "$ROOT_LINK")
secret="sealed pass phrase"
echo "@@ tpm-device $(ls /dev/tpm0 /dev/tpmrm0 2>/dev/null | tr '\n' ' ')"
# A LUKS2 volume: keyslot 0 for the sealed passphrase, keyslot 1 for the recovery key. Fast key
# derivation keeps the guest quick.
fast="--pbkdf pbkdf2 --pbkdf-force-iterations 1000"
printf '%s' "$secret" | cryptsetup luksFormat --batch-mode --type luks2 $fast --key-file - "$device"
echo "@@ format-exit $?"
printf '%s\n%s\n' "$secret" "$RECOVERY_KEY" | cryptsetup luksAddKey --batch-mode $fast "$device"
echo "@@ add-recovery-exit $?"
vm-enrol "$device" 0 7,8 "$secret"
echo "@@ enrol-exit $?"
echo "@@ tokens $(cryptsetup luksDump "$device" | grep -c brix-tpm2)"

printf '%s %s none luks,keyscript=/usr/sbin/brix-askpass,tpm2-device=auto,tries=7\n' \
    "$VOLUME" "PARTUUID=$ROOT_PARTUUID" > /etc/crypttab
/scenario/unlock-crypttab "$VOLUME"
echo "@@ unlock-sealed-exit $?"
echo "@@ mode $(cat /tmp/crypt_mode)"
cryptsetup close "$VOLUME"

tpm2_pcrextend 8:sha256=0000000000000000000000000000000000000000000000000000000000000001
echo "@@ pcrextend-exit $?"
# The splash on the second serial port, as the boot would have it.
plymouthd --tty=/dev/ttyS1 \
    "--kernel-command-line=splash plymouth.ignore-udev plymouth.splash=details plymouth.debug=stream:/tmp/plymouthd.debug" \
    --debug-file=/tmp/plymouthd.dump --ignore-serial-consoles --no-boot-log --mode=boot
# plymouthd answers within a second or two; the minute allowed holds for an emulated guest on a
# loaded host.
i=0
until plymouth --ping || [ $i -ge 600 ]; do sleep 0.1; i=$((i + 1)); done
plymouth show-splash
echo "@@ splash-up $(plymouth --ping && echo yes)"
/scenario/unlock-crypttab "$VOLUME"
echo "@@ unlock-extended-exit $?"
echo "@@ tries-file $(cat /tmp/crypt-tries.cache)"
echo "@@ splash-requests $(grep -c 'got password request' /tmp/plymouthd.debug)"
cryptsetup close "$VOLUME"
plymouth quit

# Dictionary-attack lockout: wrong authorisations of a key until the TPM locks out.
tpm2_dictionarylockout --setup-parameters --max-tries=2 --recovery-time=600 --lockout-recovery-time=600
tpm2_createprimary -Q -C o -c /tmp/da-primary.ctx
printf 'x' | tpm2_create -Q -C /tmp/da-primary.ctx -p right -i - -u /tmp/da.pub -r /tmp/da.priv
tpm2_load -Q -C /tmp/da-primary.ctx -u /tmp/da.pub -r /tmp/da.priv -c /tmp/da.ctx
for i in 1 2 3; do tpm2_unseal -Q -c /tmp/da.ctx -p wrong >/dev/null 2>&1; done
tpm2_flushcontext -t
# "inLockout: 1" among the permanent properties, and the failure counter.
lockout_state() {
    tpm2_getcap properties-variable | grep -E '^ *inLockout:|^TPM2_PT_LOCKOUT_COUNTER:' | tr -d ' ' | tr '\n' ' '
}
echo "@@ lockout-before $(lockout_state)"
brix-crypt
echo "@@ brix-crypt-exit $?"
echo "@@ lockout-after $(lockout_state)"
