# The disk that every VM scenario boots, known to the host that makes it and to the guest.
# /dev/vda1 is the boot partition named in the guest's /etc/fstab, /dev/vda2 the root partition.
BOOT_UUID=5d2c8e4a-1f3b-4c6d-9e7a-0b1c2d3e4f50
ROOT_PARTUUID=7c4e2a19-8b3d-4f51-a6c7-2d9e0f1b3a48
VOLUME=cryptroot
ROOT_MOUNT=/mnt/root
# In the guest: the root partition's link, made by /init as udev would.
ROOT_LINK=/dev/disk/by-partuuid/$ROOT_PARTUUID
# The recovery key of the TPM scenario's volume: the host types it on the guest's splash.
RECOVERY_KEY=RK-2468-1357-9753
