/*
 * Accepts a device only when blkid reports ext2, ext3, ext4 or btrfs.
 */
#include "filesystem_types.h"

#include "block_device.h"

bool is_supported_filesystem(const std::string& device) {
    const std::string type = get_blkid_tag(device, TYPE_TAG);
    return is_ext_type(type) || type == BTRFS_TYPE;
}
