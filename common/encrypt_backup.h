#pragma once
#include <cstdint>
#include <string>

#include "backup_files.h"

inline constexpr std::uint64_t SECTOR_SIZE = 512;
inline constexpr std::uint64_t MIB = 1024 * 1024;

// The layout that cryptsetup's in-place start leaves: the file system's first FS_HEADER_SIZE
// bytes are held in the device's last FS_HEADER_SIZE bytes, and the LUKS2 header stands in their
// place. The roll-back's view maps that moved head back in front as LUKS2_HEADER_SECTORS sectors.
inline constexpr std::uint64_t FS_HEADER_SIZE = 16 * MIB;
inline constexpr std::uint64_t LUKS2_HEADER_SECTORS = FS_HEADER_SIZE / SECTOR_SIZE;
// cryptsetup's in-place start ("--reduce-device-size") takes this much off the device's end for
// the moved file-system head and the LUKS2 header. It is also the part of the device that a start
// rewrites, and so what the fingerprint covers.
inline constexpr std::uint64_t HEADER_RESERVE_SIZE = 2 * FS_HEADER_SIZE;
inline constexpr std::uint64_t MD5_PREFIX_SIZE = HEADER_RESERVE_SIZE;
static_assert(HEADER_RESERVE_SIZE == 32 * MIB && HEADER_RESERVE_SIZE % MIB == 0,
              "cryptsetup is asked to reduce the device by whole MiB, 32M");
static_assert(LUKS2_HEADER_SECTORS == 32768 && LUKS2_HEADER_SECTORS * SECTOR_SIZE == FS_HEADER_SIZE,
              "the view's first table line covers the whole moved head");

// What the look for an earlier, interrupted start found on the device.
enum class StartFound {
    none,           // no fingerprint to go by: the device is judged by its type alone
    completed,      // cryptsetup accepts the LUKS2 header: the start completed, the fingerprint served
    nothing_moved,  // the device's own head still matches the fingerprint: the fingerprint served
    roll_back,      // the view of the moved head matches the fingerprint and passed its check
    unproven,       // the fingerprint matches neither the device nor the view: touch nothing
    undecided,      // the device could not be judged this time; the fingerprint stays for a later boot
    stale,          // the device's own file system was written after the fingerprint: it served
    live_unchecked, // as stale, but that file system fails its check or carries a LUKS signature
    unusable,       // the device's fingerprint or mark stands there but cannot be used (logged)
    view_kept,      // the view could not be removed before the run would go on (logged)
};
class EncryptBackup {
public:
    explicit EncryptBackup(const std::string& device_spec);
    EncryptBackup(const EncryptBackup&) = delete;
    EncryptBackup& operator=(const EncryptBackup&) = delete;

    // Removes this device's fingerprint and its copy-back mark, durably, and the backup directory
    // once no other device's fingerprint is left in it; each failure is logged with its path. Only
    // for a fingerprint that has served: it is the one way back from a start that power loss cut
    // off.
    void remove_backup();
    // True when the device has the PARTUUID that names its fingerprint; logs why not otherwise.
    bool can_be_fingerprinted() const;
    // True when the fingerprint is on the disk, durably, with every directory entry that names it.
    bool save_md5();
    // True when anything stands at the name of the device's fingerprint or copy-back mark on the
    // boot partition, whether or not it can be used.
    bool has_own_files() const;
    // The path of the device's fingerprint file ("" without a PARTUUID).
    std::string fingerprint_file() const;
    // After a start that failed: when the device still shows the fingerprint that save_md5 just
    // took, nothing was moved and the fingerprint goes at once. True when it went.
    bool remove_if_unmoved();
    StartFound need_recovery();
    // Marks on the boot partition, durably, that the copy-back of this device begins: the mark
    // shows a person that a boot began to put the head back. False (logged) when it cannot.
    bool mark_copy_back();
    // Reads the whole moved head before it writes a byte of it: a read error leaves the device as
    // it was.
    bool restore_fs_header();

    std::string device;
    std::string md5;

private:
    // The device's PARTUUID, which names its fingerprint; "" without one.
    std::string own_partuuid() const;
    mutable std::string partuuid_;
};
