// brix-crypt: started without arguments early in the boot, before the root file system is
// mounted. It either rolls back an encryption start that an earlier boot left unfinished, refuses
// the requested device, or shrinks the device's file system and has cryptsetup put an in-place
// LUKS2 encryption (empty-passphrase keyslot) in front of it. The outcome goes to the status file
// on the boot partition, the log on standard output and the exit status (0 or 255; 2 when given
// any argument, which it refuses before it touches anything).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <libintl.h>
#include <spdlog/spdlog.h>

#include "block_device.h"
#include "boot_mount.h"
#include "encrypt_backup.h"
#include "encrypt_config.h"
#include "filesystem_types.h"
#include "fs_resize.h"
#include "locale_env.h"
#include "lockout.h"
#include "log.h"
#include "process.h"
#include "splash.h"
#include "status.h"
#include "std_fds.h"

namespace {

constexpr auto FIRST_WAIT = std::chrono::seconds(3);
constexpr auto SECOND_WAIT = std::chrono::seconds(5);
constexpr const char* SPLASH_TEXT = "Initializing encrypting";
constexpr const char* CRYPTSETUP_REENCRYPT_PROGRAM = "cryptsetup";  // looked up along PATH
constexpr const char* UDEVADM_PROGRAM = "/bin/udevadm";
constexpr const char* TYPE_LUKS = "crypto_LUKS";

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = -1;  // seen as exit status 255
constexpr int EXIT_USAGE = 2;

constexpr const char* MSG_NEED_RECOVERY = "need to recover";
constexpr const char* MSG_RECOVERED = "finish recovery. waiting partition to be valid...";
constexpr const char* MSG_MAPPED_DEVICE = "get mapped device: {}";
constexpr const char* MSG_DEVICE_MAPPED = "device {} is mapped by {}";
constexpr const char* MSG_DEVICE_SIZE = "size of device to encrypt: {}";
constexpr const char* MSG_DEVICE_TOO_SMALL = "device {} is too small to encrypt: {} bytes, it must be larger than {} bytes";
constexpr const char* MSG_RESIZE_FAILED = "failed to resize device {}";
constexpr const char* MSG_INIT_FAILED = "failed to init luks header";
constexpr const char* MSG_MOUNT_BOOT = "mount boot device";
constexpr const char* MSG_CHECK_FS = "check file system";
constexpr const char* MSG_DEVICE_TYPE = "get device {} type {}";
constexpr const char* MSG_CHECK_RECOVERY = "check if the device need recovering";
constexpr const char* MSG_EMPTY_TYPE = "empty type";
constexpr const char* MSG_DEVICE_IS_LUKS = "device {} is of LUKS";
constexpr const char* MSG_UNSUPPORTED_FS = "unsupported filesystem: {}";
constexpr const char* MSG_NO_FINGERPRINT = "no md5 of device {} saved, not starting the encryption";
// What a person checks before removing the fingerprint by hand: once it is gone, nothing can put
// the moved head back.
constexpr const char* MSG_UNPROVEN =
    "device {} matches its saved md5 neither in place nor moved: left as it is; remove {} only once the file "
    "system on the device mounts and holds its data";
constexpr const char* MSG_LIVE_UNCHECKED =
    "device {} holds a file system written after its md5 was saved, but it fails its read-only check or carries a "
    "LUKS signature: left as it is; remove {} only once the file system on the device mounts and holds its data";
constexpr const char* MSG_UNDECIDED =
    "device {} has a saved md5 that could not be checked: left as it is, and {} stays for the next boot; the lines "
    "above say which step failed";
constexpr const char* MSG_RESTORE_FAILED = "failed to move the file system head of {} back; the next boot tries again";
constexpr const char* MSG_EXCEPTION = "brix-crypt ends on an exception: {}";
constexpr const char* MSG_UNKNOWN_EXCEPTION = "brix-crypt ends on an exception of unknown type";
constexpr const char* USAGE_TEXT =
    "usage: brix-crypt (no arguments: the initramfs runs it once, before the root file system is mounted)\n";

// The arguments of the one cryptsetup run: initialise an in-place encryption of the device and
// leave the data's encryption to cryptsetup's reencryption later on.
std::vector<std::string> cryptsetup_arguments(const EncryptConfig& config) {
    return {"reencrypt",
            "--encrypt",
            "--reduce-device-size", std::to_string(HEADER_RESERVE_SIZE / MIB) + "M",
            "--cipher", config.cipher,
            "--key-size", std::to_string(config.key_size),
            "--init-only",
            "--batch-mode",
            config.device};
}

// Puts the file system's head back where an interrupted start (or an interrupted roll-back) took
// it from. The fingerprint goes only once the copy is on the disk; until then every boot tries
// again, which is safe because the copy's source is never written.
int roll_back(EncryptBackup& backup) {
    spdlog::info(MSG_NEED_RECOVERY);
    // Without the mark on the disk, a copy cut off by a power loss could look like a live file
    // system to the next boot, which would then never finish it.
    if (!backup.mark_copy_back() || !backup.restore_fs_header()) {
        write_encrypt_status(STATUS_INIT_FAILED);
        spdlog::error(MSG_RESTORE_FAILED, backup.device);
        return EXIT_FAILED;
    }
    backup.remove_backup();
    // The device holds a plain file system again: let udev see it as such.
    run_program(UDEVADM_PROGRAM, {"control", "--reload"});
    run_program(UDEVADM_PROGRAM, {"trigger"});
    spdlog::info(MSG_RECOVERED);
    write_encrypt_status(STATUS_INIT_FAILED);
    return EXIT_DONE;
}

// Makes room for the LUKS2 header at the device's end: the file system is checked and shrunk by
// HEADER_RESERVE_SIZE. False when the device cannot give that room, or could not be fingerprinted
// once it has.
bool shrink_for_header(const std::string& device, const EncryptBackup& backup) {
    const std::uint64_t size = get_device_size(device);
    if (size == 0) {
        write_encrypt_status(STATUS_INIT_FAILED);
        spdlog::error(MSG_DEVICE_SIZE, size);
        return false;
    }
    if (size <= HEADER_RESERVE_SIZE) {
        // Nothing would be left for the file system: refuse before anything is shrunk.
        write_encrypt_status(STATUS_RESIZE_FAILED);
        spdlog::error(MSG_DEVICE_TOO_SMALL, device, size, HEADER_RESERVE_SIZE);
        return false;
    }
    // Without a PARTUUID there can be no fingerprint, and without one no start: refused before
    // the file system is checked or shrunk.
    if (!backup.can_be_fingerprinted()) {
        write_encrypt_status(STATUS_INIT_FAILED);
        spdlog::error(MSG_NO_FINGERPRINT, device);
        return false;
    }
    const std::uint64_t size_kib = (size - HEADER_RESERVE_SIZE) / 1024;
    if (!check_and_shrink_filesystem(device, size_kib)) {
        spdlog::error(MSG_RESIZE_FAILED, device);
        return false;
    }
    return true;
}

int encrypt_device(const EncryptConfig& config, EncryptBackup& backup) {
    const std::string mapped = get_mapped_device(config.volume);
    spdlog::info(MSG_MAPPED_DEVICE, mapped);
    if (!mapped.empty()) {
        // The volume name is taken: opening the encrypted device under it later would fail.
        write_encrypt_status(STATUS_INIT_FAILED);
        spdlog::error(MSG_DEVICE_MAPPED, config.device, mapped);
        return EXIT_FAILED;
    }

    show_plymouth_message(gettext(SPLASH_TEXT), 0);

    if (!shrink_for_header(config.device, backup)) {
        return EXIT_FAILED;
    }

    // Without the fingerprint on the disk, a start cut off by a power loss could never be
    // rolled back.
    if (!backup.save_md5()) {
        write_encrypt_status(STATUS_INIT_FAILED);
        spdlog::error(MSG_NO_FINGERPRINT, config.device);
        return EXIT_FAILED;
    }

    const std::vector<std::string> arguments = cryptsetup_arguments(config);
    spdlog::info("{}", command_text(CRYPTSETUP_REENCRYPT_PROGRAM, arguments));
    // One newline on standard input is the keyslot's empty passphrase.
    const ChildResult result =
        run_child(ChildRequest{CRYPTSETUP_REENCRYPT_PROGRAM, arguments, std::string("\n"), ChildOutput::inherit});
    if (!result.succeeded()) {
        // A start that failed may have moved something: the fingerprint stays for the next boot,
        // unless the device still shows it, and would hold a file system that is used from now on.
        write_encrypt_status(STATUS_INIT_FAILED);
        spdlog::error(MSG_INIT_FAILED);
        backup.remove_if_unmoved();
        return EXIT_FAILED;
    }
    backup.remove_backup();
    return EXIT_DONE;
}

// The device's type as blkid sees it; a device that udev has not probed yet gets one more look
// after a pause.
std::string read_device_type(const std::string& device) {
    spdlog::info(MSG_CHECK_FS);
    std::string type = get_blkid_tag(device, TYPE_TAG);
    if (type.empty()) {
        std::this_thread::sleep_for(SECOND_WAIT);
        type = get_blkid_tag(device, TYPE_TAG);
    }
    spdlog::info(MSG_DEVICE_TYPE, device, type);
    return type;
}

// Settles what a saved fingerprint says of an earlier start: the exit status when this boot ends
// here, nothing when it goes on. A fingerprint is looked at whatever the type says: a head that a
// cut-off roll-back or a torn header write left may look like a file system, and must not be
// checked, shrunk or encrypted as one.
std::optional<int> settle_earlier_start(const std::string& device, const std::string& type,
                                        EncryptBackup& backup) {
    const bool plain_type = !type.empty() && type != TYPE_LUKS;
    if (plain_type && !backup.has_own_files()) {
        return std::nullopt;
    }
    spdlog::info(MSG_CHECK_RECOVERY);
    switch (backup.need_recovery()) {
    case StartFound::roll_back:
        return roll_back(backup);
    case StartFound::unproven:
        write_encrypt_status(STATUS_INIT_FAILED);
        spdlog::error(MSG_UNPROVEN, device, backup.fingerprint_file());
        return EXIT_FAILED;
    case StartFound::live_unchecked:
        write_encrypt_status(STATUS_INIT_FAILED);
        spdlog::error(MSG_LIVE_UNCHECKED, device, backup.fingerprint_file());
        return EXIT_FAILED;
    case StartFound::unusable:
    case StartFound::view_kept:
        // The line that says which file or view, and what a person checks, is logged already.
        write_encrypt_status(STATUS_INIT_FAILED);
        return EXIT_FAILED;
    case StartFound::undecided:
        // A start of this device's own that cannot be judged is never taken for none.
        if (backup.has_own_files()) {
            write_encrypt_status(STATUS_INIT_FAILED);
            spdlog::error(MSG_UNDECIDED, device, backup.fingerprint_file());
            return EXIT_FAILED;
        }
        break;  // nothing of its own: the roads after this change nothing on a device of no type or of LUKS
    case StartFound::completed:
    case StartFound::nothing_moved:
        backup.remove_backup();
        break;
    case StartFound::stale:  // removed: the request goes on as for a device without one
    case StartFound::none:
        break;
    }
    return std::nullopt;
}

// A device this boot does not encrypt: its type says why.
int refuse_device(const std::string& device, const std::string& type) {
    if (type.empty()) {
        write_encrypt_status(STATUS_INVALID_DEVICE_TYPE);
        spdlog::info(MSG_EMPTY_TYPE);
        return EXIT_DONE;
    }
    if (type == TYPE_LUKS) {
        spdlog::error(MSG_DEVICE_IS_LUKS, device);
        return EXIT_FAILED;
    }
    write_encrypt_status(STATUS_UNSUPPORTED_DEVICE_TYPE);
    spdlog::error(MSG_UNSUPPORTED_FS, type);
    // The request can never be served: drop it so that later boots stop trying.
    std::error_code ignored;
    std::filesystem::remove_all(ENCRYPT_CONFIG_FILE, ignored);
    return EXIT_FAILED;
}

int run() {
    // The locale comes first so that its lines show which language the splash text takes; they
    // reach the library's built-in logger because ours is installed after.
    load_locale_environment(LOCALE_FILE);
    init_logging('s');
    reset_tpm_dictionary_lockout();

    BootMount boot(BOOT_MOUNT_POINT);
    spdlog::info(MSG_MOUNT_BOOT);
    if (!boot.mount()) {
        // The status file lies on the boot partition: nothing can be reported there.
        return EXIT_FAILED;
    }
    write_encrypt_status(STATUS_NONE);

    EncryptConfig config = read_encrypt_config(ENCRYPT_CONFIG_FILE);
    if (config.device.empty()) {
        return EXIT_FAILED;
    }
    std::this_thread::sleep_for(FIRST_WAIT);
    // A udev link that did not exist yet when the request was read may exist now.
    config.device = resolve_device_path(config.device);
    const std::string type = read_device_type(config.device);

    EncryptBackup backup(config.device);
    if (const std::optional<int> ended = settle_earlier_start(config.device, type, backup)) {
        return *ended;
    }
    if (!type.empty() && is_supported_filesystem(config.device)) {
        return encrypt_device(config, backup);
    }
    return refuse_device(config.device, type);
}

}  // namespace

int main(int argc, char** /*argv*/) {
    // Before anything is opened: the log is standard output, and a device or file opened later
    // must never take a closed descriptor's number and receive log lines (or a tool's output).
    fill_closed_standard_fds();
    if (argc > 1) {
        // The boot runs it without arguments. Anything else is a person at a shell, and a
        // "--help" there must not mount /boot, shrink a file system and start an encryption.
        std::fputs(USAGE_TEXT, stderr);
        return EXIT_USAGE;
    }
    // Every guard has ended on the way here; a boot step must not die by an exception, nor end
    // without saying why.
    try {
        return run();
    } catch (const std::exception& e) {
        spdlog::error(MSG_EXCEPTION, e.what());
    } catch (...) {
        spdlog::error(MSG_UNKNOWN_EXCEPTION);
    }
    return EXIT_FAILED;
}
