// brix-crypt: started without arguments early in the boot, before the root file system is
// mounted. It either rolls back an encryption start that an earlier boot left unfinished, refuses
// the requested device, or shrinks the device's file system and has cryptsetup put an in-place
// LUKS2 encryption (empty-passphrase keyslot) in front of it. The outcome goes to the status file
// on the boot partition, the log on standard output and the exit status (0 or 255; 2 when given
// any argument, which it refuses before it touches anything).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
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
#include "fs_resize.h"
#include "locale_env.h"
#include "lockout.h"
#include "log.h"
#include "process.h"
#include "splash.h"
#include "status.h"

namespace {

constexpr auto FIRST_WAIT = std::chrono::seconds(3);
constexpr auto SECOND_WAIT = std::chrono::seconds(5);
constexpr const char* SPLASH_TEXT = "Initializing encrypting";
constexpr const char* CRYPTSETUP_PROGRAM = "cryptsetup";  // looked up along PATH
constexpr const char* UDEVADM_PROGRAM = "/bin/udevadm";
constexpr const char* TYPE_LUKS = "crypto_LUKS";

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = -1;  // seen as exit status 255
constexpr int EXIT_USAGE = 2;
constexpr std::uint64_t MIB = 1024 * 1024;

constexpr const char* MSG_NO_FINGERPRINT = "no md5 of device {} saved, not starting the encryption";
constexpr const char* MSG_UNPROVEN = "device {} matches its saved md5 neither in place nor moved: left as it is";
constexpr const char* MSG_UNDECIDED = "device {} has a saved md5 that could not be checked: left as it is";
constexpr const char* MSG_RESTORE_FAILED = "failed to move the file system head of {} back; the next boot tries again";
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
    spdlog::info("need to recover");
    if (!backup.restore_fs_header()) {
        write_encrypt_status(STATUS_INIT_FAILED);
        spdlog::error(MSG_RESTORE_FAILED, backup.device);
        return EXIT_FAILED;
    }
    backup.remove_backup();
    // The device holds a plain file system again: let udev see it as such.
    run_program(UDEVADM_PROGRAM, {"control", "--reload"});
    run_program(UDEVADM_PROGRAM, {"trigger"});
    spdlog::info("finish recovery. waiting partition to be valid...");
    write_encrypt_status(STATUS_INIT_FAILED);
    return EXIT_DONE;
}

int encrypt_device(const EncryptConfig& config, EncryptBackup& backup) {
    const std::string mapped = get_mapped_device(config.volume);
    spdlog::info("get mapped device: {}", mapped);
    if (!mapped.empty()) {
        // The volume name is taken: opening the encrypted device under it later would fail.
        spdlog::error("device {} is mapped by {}", config.device, mapped);
        return EXIT_FAILED;
    }

    show_plymouth_message(gettext(SPLASH_TEXT), 0);

    const std::uint64_t size = get_device_size(config.device);
    if (size == 0) {
        spdlog::error("size of device to encrypt: {}", size);
        return EXIT_FAILED;
    }
    if (size <= HEADER_RESERVE_SIZE) {
        // Nothing would be left for the file system: refuse before anything is shrunk.
        write_encrypt_status(STATUS_RESIZE_FAILED);
        spdlog::error("device {} is too small to encrypt: {} bytes, it must be larger than {} bytes",
                      config.device, size, HEADER_RESERVE_SIZE);
        return EXIT_FAILED;
    }
    const std::uint64_t size_kib = (size - HEADER_RESERVE_SIZE) / 1024;
    if (!check_and_shrink_filesystem(config.device, size_kib)) {
        spdlog::error("failed to resize device {}", config.device);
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
    spdlog::info("{}", command_text(CRYPTSETUP_PROGRAM, arguments));
    // One newline on standard input is the keyslot's empty passphrase.
    const ChildResult result =
        run_child(ChildRequest{CRYPTSETUP_PROGRAM, arguments, std::string("\n"), ChildOutput::inherit});
    if (!result.succeeded()) {
        // A start that failed may have moved something: the fingerprint stays for the next boot.
        write_encrypt_status(STATUS_INIT_FAILED);
        spdlog::error("failed to init luks header");
        return EXIT_FAILED;
    }
    backup.remove_backup();
    return EXIT_DONE;
}

int run() {
    EncryptConfig config;
    // The locale comes first so that its lines show which language the splash text takes; they
    // reach the library's built-in logger because ours is installed after.
    load_locale_environment(LOCALE_FILE);
    init_logging('s');
    reset_tpm_dictionary_lockout();

    BootMount boot(BOOT_MOUNT_POINT);
    spdlog::info("mount boot device");
    if (!boot.mount()) {
        // The status file lies on the boot partition: nothing can be reported there.
        return EXIT_FAILED;
    }
    write_encrypt_status(STATUS_NONE);

    config = read_encrypt_config(ENCRYPT_CONFIG_FILE);
    if (config.device.empty()) {
        return EXIT_FAILED;
    }
    std::this_thread::sleep_for(FIRST_WAIT);
    // A udev link that did not exist yet when the request was read may exist now.
    config.device = resolve_device_path(config.device);

    spdlog::info("check file system");
    std::string type = get_blkid_tag(config.device, TYPE_TAG);
    if (type.empty()) {
        std::this_thread::sleep_for(SECOND_WAIT);
        type = get_blkid_tag(config.device, TYPE_TAG);
    }
    spdlog::info("get device {} type {}", config.device, type);

    EncryptBackup backup(config.device);
    // A saved fingerprint is looked at whatever the type says: a head that a cut-off roll-back
    // or a torn header write left may look like a file system, and must not be checked,
    // shrunk or encrypted as one.
    const bool plain_type = !type.empty() && type != TYPE_LUKS;
    if (!plain_type || backup.has_fingerprint()) {
        spdlog::info("check if the device need recovering");
        switch (backup.need_recovery()) {
        case StartFound::roll_back:
            return roll_back(backup);
        case StartFound::unproven:
            write_encrypt_status(STATUS_INIT_FAILED);
            spdlog::error(MSG_UNPROVEN, config.device);
            return EXIT_FAILED;
        case StartFound::undecided:
            if (plain_type) {
                write_encrypt_status(STATUS_INIT_FAILED);
                spdlog::error(MSG_UNDECIDED, config.device);
                return EXIT_FAILED;
            }
            break;  // the roads below change nothing on a device of no type or of LUKS
        case StartFound::completed:
        case StartFound::nothing_moved:
            backup.remove_backup();
            break;
        case StartFound::none:
            break;
        }
    }
    if (type.empty()) {
        write_encrypt_status(STATUS_INVALID_DEVICE_TYPE);
        spdlog::info("empty type");
        return EXIT_DONE;
    }
    if (is_supported_filesystem(config.device)) {
        return encrypt_device(config, backup);
    }
    if (type == TYPE_LUKS) {
        spdlog::error("device {} is of LUKS", config.device);
        return EXIT_FAILED;
    }
    write_encrypt_status(STATUS_UNSUPPORTED_DEVICE_TYPE);
    spdlog::error("unsupported filesystem: {}", type);
    // The request can never be served: drop it so that later boots stop trying.
    std::error_code ignored;
    std::filesystem::remove_all(ENCRYPT_CONFIG_FILE, ignored);
    return EXIT_FAILED;
}

}  // namespace

int main(int argc, char** /*argv*/) {
    if (argc > 1) {
        // The boot runs it without arguments. Anything else is a person at a shell, and a
        // "--help" there must not mount /boot, shrink a file system and start an encryption.
        std::fputs(USAGE_TEXT, stderr);
        return EXIT_USAGE;
    }
    try {
        return run();
    } catch (...) {
        // Every guard has ended on the way here; a boot step must not die by an exception.
        return EXIT_FAILED;
    }
}
