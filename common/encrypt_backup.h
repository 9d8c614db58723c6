#pragma once
#include <cstdint>
#include <string>

extern const std::string BACKUP_DIR;

inline constexpr std::uint64_t MD5_PREFIX_SIZE = 33554432;
inline constexpr std::uint64_t FS_HEADER_SIZE = 16777216;
inline constexpr std::uint64_t LUKS2_HEADER_SECTORS = 32768;

class EncryptBackup {
public:
    explicit EncryptBackup(const std::string& device_spec);
    ~EncryptBackup();
    EncryptBackup(const EncryptBackup&) = delete;
    EncryptBackup& operator=(const EncryptBackup&) = delete;

    void remove_backup();
    bool save_md5();
    bool need_recovery();
    bool restore_fs_header();

    std::string device;
    std::string md5;
};
