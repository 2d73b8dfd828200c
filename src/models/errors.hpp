#pragma once
// The failure kinds that the miner and job code raise. Each reads its default text when it
// is made without a message (or with an empty one).
#include <stdexcept>
#include <string_view>

namespace kelvan::models {

inline constexpr std::string_view COMMAND_ERROR_TEXT = "The command failed";
inline constexpr std::string_view PING_FAILURE_ERROR_TEXT = "Ping failed";
inline constexpr std::string_view MINER_DATA_ERROR_TEXT = "Ошибка при получении данных с майнера";
inline constexpr std::string_view DUPLICATE_JOB_ERROR_TEXT = "Задача уже существует и ещё не выполнена";

// A job command failed; the text already names the command, the miner and the job.
class CommandError : public std::runtime_error {
public:
    explicit CommandError(std::string_view message = {});

protected:
    CommandError(std::string_view message, std::string_view default_text);
};

// A job of the same type is still queued for the miner. A handler of CommandError takes it too.
class DuplicateJobError : public CommandError {
public:
    explicit DuplicateJobError(std::string_view message = {});
};

// The miner did not answer ICMP echo after every attempt.
class PingFailureError : public std::runtime_error {
public:
    explicit PingFailureError(std::string_view message = {});
};

// The miner's data could not be read after every attempt.
class MinerDataError : public std::runtime_error {
public:
    explicit MinerDataError(std::string_view message = {});
};

}  // namespace kelvan::models
