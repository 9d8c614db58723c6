#pragma once
// A watcher on a directory open to every user, as an attacker would run one: each new entry of a
// given name pattern is replaced, as soon as it appears, by something that a program opening the
// name again would trip over.

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bed {

class EntrySwapper {
public:
    // Watches dir for entries created with names that begin with prefix and end with suffix.
    // Each such name is swapped once: the entry is removed and, in turn, a FIFO or a dangling
    // symbolic link (to a fresh name in dir) is put in its place. Throws std::runtime_error when
    // the watch cannot be set up.
    EntrySwapper(const std::string& dir, const std::string& prefix, const std::string& suffix);
    // Stops (see stop()).
    ~EntrySwapper();
    EntrySwapper(const EntrySwapper&) = delete;
    EntrySwapper& operator=(const EntrySwapper&) = delete;

    // Handles every entry created before the call, then stops watching. Returns how many names
    // were swapped.
    int stop();
    // The targets of the planted links that exist now: each was created through a link.
    std::vector<std::string> created_through_links() const;

private:
    void watch();
    void swap(const std::string& name);
    bool handle_events();

    std::string dir_;
    std::string prefix_;
    std::string suffix_;
    int inotify_ = -1;
    int stop_[2] = {-1, -1};
    std::thread watcher_;
    mutable std::mutex mutex_;
    std::set<std::string> swapped_;
    std::vector<std::string> link_targets_;
    bool stopped_ = false;
};

}  // namespace bed
