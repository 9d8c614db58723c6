/*
 * Watches one directory through inotify on a background thread and, for each entry created or
 * moved in whose name matches a prefix and a suffix, removes it and puts a FIFO or a dangling
 * symbolic link in its place, alternating with each new name. The constructor sets up the watch
 * and a stop pipe before it starts the thread. stop() writes one byte to the pipe, which makes the
 * thread drain the queued events and return, and then joins it. The set of swapped names and the
 * list of link targets are shared by the thread and callers under one mutex.
 */
#include "bed/entry_swapper.h"

#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bed {

namespace {

// The size check keeps prefix and suffix from overlapping: with prefix "ab" and suffix "bc", "abc"
// does not match but "abbc" does.
bool matches(const std::string& name, const std::string& prefix, const std::string& suffix) {
    return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

EntrySwapper::EntrySwapper(const std::string& dir, const std::string& prefix, const std::string& suffix)
    : dir_(dir), prefix_(prefix), suffix_(suffix) {
    // Non-blocking, so that handle_events can read until EAGAIN and know the queue is empty.
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0 || inotify_add_watch(inotify_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
        if (inotify_ >= 0) {
            close(inotify_);
        }
        throw std::runtime_error("cannot watch " + dir);
    }
    // The thread starts only once both descriptors it polls exist.
    watcher_ = std::thread([this] { watch(); });
}

EntrySwapper::~EntrySwapper() {
    // The thread is joined before the descriptors it polls are closed.
    stop();
    close(inotify_);
    close(stop_[0]);
    close(stop_[1]);
}

int EntrySwapper::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag makes a second stop, such as the destructor's after an explicit call, write
        // nothing and only find the thread already joined.
        if (!stopped_) {
            stopped_ = true;
            const char byte = 0;
            static_cast<void>(write(stop_[1], &byte, 1));
        }
    }
    if (watcher_.joinable()) {
        watcher_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(swapped_.size());
}

std::vector<std::string> EntrySwapper::created_through_links() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    // Only the planted links point at these names, so a target exists only when something created
    // it by opening a link.
    for (const std::string& target : link_targets_) {
        struct stat st {};
        if (lstat(target.c_str(), &st) == 0) {
            found.push_back(target);
        }
    }
    return found;
}

void EntrySwapper::swap(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Its own plants (and a program that puts its entry back) raise events too: one swap a name.
    if (!swapped_.insert(name).second) {
        return;
    }
    const std::string path = dir_ + "/" + name;
    unlink(path.c_str());
    // The count after insertion picks the kind: the first name gets a FIFO, the second a link to
    // "created-through-link-2", the third a FIFO again.
    if (swapped_.size() % 2 == 1) {
        mkfifo(path.c_str(), 0600);
    } else {
        const std::string target = dir_ + "/created-through-link-" + std::to_string(swapped_.size());
        link_targets_.push_back(target);
        symlink(target.c_str(), path.c_str());
    }
}

// Swaps the entries of every event queued now; false when the watch has failed.
bool EntrySwapper::handle_events() {
    // Room for 64 events with names of the longest length, aligned so that each event can be read
    // in place.
    alignas(inotify_event) std::array<char, 64 * (sizeof(inotify_event) + NAME_MAX + 1)> buffer;
    for (;;) {
        const ssize_t n = read(inotify_, buffer.data(), buffer.size());
        if (n < 0) {
            // EAGAIN means the queue is drained and EINTR lets the next poll resume; any other
            // error ends the watch.
            return errno == EAGAIN || errno == EINTR;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            if (event->len > 0 && matches(event->name, prefix_, suffix_)) {
                swap(event->name);
            }
            // Each record is the fixed header followed by len bytes of padded name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

void EntrySwapper::watch() {
    for (;;) {
        // Polling the stop pipe beside inotify lets a poll without timeout wake for stop.
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        // Events are read even when only the stop byte woke poll, so creations queued before the
        // stop are still swapped.
        if (!handle_events()) {
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // Every creation before the stop was queued by the time it came: the last read above
            // handled it.
            return;
        }
    }
}

}  // namespace bed
