/*
 * Builds the shared failure kinds, each storing its given message or, when that message is empty,
 * its own default text.
 */
#include "models/errors.hpp"

#include <string>

namespace kelvan::models {
namespace {

std::string text_or_default(std::string_view message, std::string_view default_text) {
    return std::string(message.empty() ? default_text : message);
}

}  // namespace

CommandError::CommandError(std::string_view message) : CommandError(message, COMMAND_ERROR_TEXT) {}

// The protected form lets a subclass supply its own default text while remaining a CommandError.
CommandError::CommandError(std::string_view message, std::string_view default_text)
    : std::runtime_error(text_or_default(message, default_text)) {}

// Passing its own default here makes DuplicateJobError() read the duplicate-job text rather than
// the generic command text.
DuplicateJobError::DuplicateJobError(std::string_view message)
    : CommandError(message, DUPLICATE_JOB_ERROR_TEXT) {}

PingFailureError::PingFailureError(std::string_view message)
    : std::runtime_error(text_or_default(message, PING_FAILURE_ERROR_TEXT)) {}

MinerDataError::MinerDataError(std::string_view message)
    : std::runtime_error(text_or_default(message, MINER_DATA_ERROR_TEXT)) {}

}  // namespace kelvan::models
