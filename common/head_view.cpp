#include "head_view.h"

#include "encrypt_backup.h"
#include "process.h"
#include "safe_file.h"

namespace {

constexpr const char* DMSETUP_PROGRAM = "/sbin/dmsetup";
constexpr const char* TABLE_FILE_PREFIX = "/tmp/linear_table_";
constexpr const char* MAPPING_PREFIX = "dm-";
constexpr const char* MAPPER_DIR = "/dev/mapper/";

}  // namespace

HeadView::HeadView(const std::string& device, const std::string& partuuid, std::uint64_t sectors)
    : mapping_(MAPPING_PREFIX + partuuid) {
    const std::string header = std::to_string(LUKS2_HEADER_SECTORS);
    const std::string rest = std::to_string(sectors);
    // Whether this succeeds shows in dmsetup's answer: it cannot build a view from a table file
    // that was not written. The file lies in /tmp, open to every user: whatever was planted at its
    // name goes, and nothing is written through a link.
    replace_file(TABLE_FILE_PREFIX + partuuid,
                 "0 " + header + " linear " + device + " " + rest + "\n" + header + " " + rest + " linear " + device +
                     " " + header + "\n",
                 UMASK_DECIDES_MODE);
    created_ = run_program(DMSETUP_PROGRAM, {"create", mapping_, TABLE_FILE_PREFIX + partuuid});
}

HeadView::~HeadView() {
    if (created_) {
        remove();
    }
}

std::string HeadView::node() const {
    return MAPPER_DIR + mapping_;
}

bool HeadView::remove() {
    created_ = false;
    return run_program(DMSETUP_PROGRAM, {"remove", mapping_});
}
