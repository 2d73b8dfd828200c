#pragma once
// File-level safety of the configuration file, which several processes read and rewrite:
// whole-file atomic replacement (a reader sees the old or the new document, never a part)
// and an exclusive lock that serialises read-modify-write cycles between processes.
#include <filesystem>
#include <string_view>

namespace kelvan::config {

// Holds an exclusive flock on "<config file>.lock" beside the configuration file while it
// lives. The lock file is created (mode 0600, folder 0700) when missing.
//
// Re-entrant within a thread: a thread that already holds the lock for the same file
// (ConfigHandler::update calling save_config) passes straight through. Other threads of
// the same process wait like other processes do, because every holder opens its own file
// description. Blocks until the lock is free; throws std::system_error when the lock file
// cannot be created or locked.
class ConfigFileLock {
public:
    explicit ConfigFileLock(const std::filesystem::path& config_file);
    ~ConfigFileLock();
    ConfigFileLock(const ConfigFileLock&) = delete;
    ConfigFileLock& operator=(const ConfigFileLock&) = delete;

    static std::filesystem::path lock_path(const std::filesystem::path& config_file);

private:
    std::string key_;
    int fd_ = -1;  // -1 when an outer holder in this thread owns the lock
};

// Replaces path's content with content atomically: a temporary file in the same folder
// (mode 0600), fsync, rename over path, fsync of the folder. The folder must exist.
// Throws std::system_error naming the file that failed; the temporary file is removed.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Renames path to "<path>.broken-YYYYmmdd-HHMMSS" (local time; "-2", "-3"... appended when
// that name is taken) and returns the new name. Throws std::system_error on failure.
std::filesystem::path move_aside(const std::filesystem::path& path);

}  // namespace kelvan::config
