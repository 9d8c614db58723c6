#pragma once
#include <cstdint>
#include <string>

// The temporary device-mapper view "dm-<PARTUUID>" that puts the device's last 16 MiB, where an
// interrupted start moved the file system's head, back in front of the rest of the device. The
// view is removed when its owner ends, on every road. The table file "/tmp/linear_table_<PARTUUID>"
// it is made from stays in /tmp: it shows afterwards which view this boot built.
class HeadView {
public:
    HeadView(const std::string& device, const std::string& partuuid, std::uint64_t sectors);
    ~HeadView();
    HeadView(const HeadView&) = delete;
    HeadView& operator=(const HeadView&) = delete;

    bool created() const { return created_; }
    // The mapping's name, "dm-<PARTUUID>", and its node under /dev/mapper/.
    const std::string& name() const { return mapping_; }
    std::string node() const;

    // Removes the view now; true when dmsetup ended with exit status 0.
    bool remove();

private:
    std::string mapping_;
    bool created_ = false;
};
