# TPM boot: a volume whose passphrase is sealed to PCRs 7 and 8 of the guest's TPM opens through
# the key script without a question; once PCR 8 is extended the unseal fails and the key script
# falls back (nothing to print, then the recovery question from the sixth call on). Last, the
# TPM is driven into dictionary-attack lockout and brix-crypt's start resets it.
. /scenario/layout.sh
device=$(readlink -f "/dev/disk/by-partuuid/$ROOT_PARTUUID")
secret="sealed pass phrase"
echo "@@ tpm-device $(ls /dev/tpm0 /dev/tpmrm0 2>/dev/null | tr '\n' ' ')"
# A LUKS2 volume with one keyslot; fast key derivation keeps the guest quick.
printf '%s' "$secret" | cryptsetup luksFormat --batch-mode --type luks2 --pbkdf pbkdf2 \
    --pbkdf-force-iterations 1000 --key-file - "$device"
echo "@@ format-exit $?"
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
/scenario/unlock-crypttab "$VOLUME"
echo "@@ unlock-extended-exit $?"
echo "@@ tries-file $(cat /tmp/crypt-tries.cache)"
echo "@@ agent-log-recovery $(cat /tmp/brix-crypt-*.log 2>/dev/null | grep -c -i 'plymouth\|boot client\|connect')"

# Dictionary-attack lockout: wrong authorisations of a key until the TPM locks out.
tpm2_dictionarylockout --setup-parameters --max-tries=2 --recovery-time=600 --lockout-recovery-time=600
tpm2_createprimary -Q -C o -c /tmp/da-primary.ctx
printf 'x' | tpm2_create -Q -C /tmp/da-primary.ctx -p right -i - -u /tmp/da.pub -r /tmp/da.priv
tpm2_load -Q -C /tmp/da-primary.ctx -u /tmp/da.pub -r /tmp/da.priv -c /tmp/da.ctx
for i in 1 2 3; do tpm2_unseal -Q -c /tmp/da.ctx -p wrong >/dev/null 2>&1; done
tpm2_flushcontext -t
lockout_state() { tpm2_getcap properties-variable | awk '/inLockout|TPM2_PT_LOCKOUT_COUNTER/ { getline v; print $1 v }' | tr -d ' ' | tr '\n' ' '; }
echo "@@ lockout-before $(tpm2_getcap properties-variable | grep -A1 -E 'TPM2_PT_LOCKOUT_COUNTER|inLockout' | tr -d ' \n')"
brix-crypt
echo "@@ brix-crypt-exit $?"
echo "@@ lockout-after $(tpm2_getcap properties-variable | grep -A1 -E 'TPM2_PT_LOCKOUT_COUNTER|inLockout' | tr -d ' \n')"
