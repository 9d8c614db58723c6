#pragma once
#include <cstdint>
#include <string>

#include "boot_dir.h"

using EncryptStatus = std::int32_t;

inline constexpr EncryptStatus STATUS_PROCESSING = 1;
inline constexpr EncryptStatus STATUS_NONE = 0;
inline constexpr EncryptStatus STATUS_INVALID_ENCRYPT_CONFIG = -1;
inline constexpr EncryptStatus STATUS_INVALID_DECRYPT_CONFIG = -2;
inline constexpr EncryptStatus STATUS_INVALID_DEVICE_TYPE = -3;
inline constexpr EncryptStatus STATUS_UNSUPPORTED_DEVICE_TYPE = -4;
inline constexpr EncryptStatus STATUS_RESIZE_FAILED = -5;
inline constexpr EncryptStatus STATUS_INIT_FAILED = -6;
inline constexpr EncryptStatus STATUS_INVALID_LUKS_STATUS = -7;
// Outside the codes above: write_encrypt_status only removes the old file. The agent clears the
// driver's status so.
inline constexpr EncryptStatus STATUS_CLEARED = -9;

inline const std::string STATUS_LOG_DIR = BRIX_BOOT_DIR + "log/";
inline const std::string RESULT_FILE = STATUS_LOG_DIR + "result";

// Replaces the status file with "<code>|<text>"; a code outside -7..1 only removes the old file.
// Never fails its caller.
void write_encrypt_status(EncryptStatus code);
