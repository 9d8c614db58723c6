/*
 * Binds the bed's own dmsetup script over /sbin/dmsetup and returns its path.
 */
#include "bed/device_mapper.h"

#include "bed/bed.h"

namespace bed {

std::string bind_dmsetup() {
    const std::string script = std::string(BED_DIR) + "/dmsetup";
    must("mount --bind " + quote(script) + " /sbin/dmsetup");
    return script;
}

}  // namespace bed
