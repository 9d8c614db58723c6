// Preloaded into one run of brix-crypt: the library call that makes a directory throws, as a
// library may throw where the driver does not expect it. The driver makes the status directory
// right after it mounted the boot partition, so the exception comes while a guard holds a mount.
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace std::filesystem {

bool create_directories(const path& /*p*/, std::error_code& /*ec*/) {
    throw std::runtime_error("planted failure");
}

}  // namespace std::filesystem
