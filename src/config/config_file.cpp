/*
 * Keeps the configuration file consistent across processes and threads. ConfigFileLock takes an
 * exclusive flock on a sibling ".lock" file. It counts nested holds per thread in a thread-local
 * map keyed by the normalised absolute path, so only the outermost holder opens and locks the
 * file. write_file_atomically builds the new content in a unique temporary file beside the target,
 * syncs it, renames it over the target and syncs the folder. move_aside renames a file to a free
 * timestamped name.
 */
#include "config/config_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <string>
#include <system_error>

#include "utils/paths.hpp"

namespace kelvan::config {

namespace fs = std::filesystem;

namespace {

// Lock depth per configuration file for the current thread. flock() locks belong to an
// open file description, so a second open() in the same thread would wait for itself.
thread_local std::map<std::string, int> held_locks;

// The exception reads errno when it is built, so paths that make other system calls first must
// restore errno, as the close-and-throw paths below do.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

// Appends instead of replacing the extension, so "configs.json" gives "configs.json.lock".
fs::path ConfigFileLock::lock_path(const fs::path& config_file) {
    fs::path lock = config_file;
    lock += ".lock";
    return lock;
}

// The normalised key lets "dir/../dir/configs.json" and "dir/configs.json" share one depth
// counter. operator[] inserts 0 on first use.
ConfigFileLock::ConfigFileLock(const fs::path& config_file) : key_(fs::absolute(config_file).lexically_normal()) {
    int& depth = held_locks[key_];
    // For a nested hold in this thread, only the count rises and fd_ stays -1, so the destructor
    // releases nothing.
    if (depth > 0) {
        ++depth;
        return;
    }
    fs::path lock = lock_path(config_file);
    utils::create_private_dirs(lock.parent_path());
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw_errno("не удалось открыть", lock);
    // Retries when a signal interrupts the wait. Any other error closes the descriptor and throws
    // with flock's errno.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int error = errno;
        ::close(fd_);
        fd_ = -1;
        errno = error;
        throw_errno("не удалось заблокировать", lock);
    }
    // The depth is set only after the lock is taken, so a throw above leaves it at 0 and the next
    // attempt opens the file again.
    depth = 1;
}

ConfigFileLock::~ConfigFileLock() {
    auto it = held_locks.find(key_);
    // The entry is erased when the outermost holder leaves, and only that holder has fd_ open.
    if (it != held_locks.end() && --it->second == 0) held_locks.erase(it);
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

void write_file_atomically(const fs::path& path, std::string_view content) {
    std::string temp = path.string() + ".tmp-XXXXXX";
    // mkostemp rewrites the six X's in temp in place, so temp then names the real file that fail()
    // unlinks.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // creates the file with mode 0600
    if (fd < 0) throw_errno("не удалось создать", temp);
    // Saves errno across close and unlink so the thrown error names the failing step. fd is -1
    // once closed, so it is never closed twice.
    auto fail = [&](const std::string& what, const fs::path& name) {
        int error = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        errno = error;
        throw_errno(what, name);
    };
    const char* data = content.data();
    std::size_t left = content.size();
    // write may accept fewer bytes than asked, so the loop advances by n until every byte is
    // written.
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("не удалось записать", temp);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail("не удалось сбросить на диск", temp);
    if (::close(fd) != 0) {
        fd = -1;
        fail("не удалось закрыть", temp);
    }
    fd = -1;
    // A rename within one folder swaps path in one step, so anyone opening path gets either the
    // old file or the new one.
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("не удалось заменить", path);
    // The rename itself must reach the disk, or a power cut may bring back the old file.
    fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // Failing to open or sync the folder is ignored, because the new content is already in place.
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

fs::path move_aside(const fs::path& path) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string base = path.string() + ".broken-" + stamp;
    fs::path target = base;
    // symlink_status also counts a dangling symlink as taken. The first clash gives "<base>-2",
    // the next "<base>-3".
    for (int n = 2; fs::exists(fs::symlink_status(target)); ++n) target = base + "-" + std::to_string(n);
    if (::rename(path.c_str(), target.c_str()) != 0) throw_errno("не удалось переименовать", path);
    return target;
}

}  // namespace kelvan::config
