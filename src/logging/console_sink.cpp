/*
 * Builds the whole coloured line as one string (colour code, formatted text, reset code, line
 * feed) and writes it to fd_. It retries after EINTR and continues after short writes; any other
 * failure drops the rest silently.
 */
#include "logging/console_sink.hpp"

#include <cerrno>
#include <string>

#include "logging/line_format.hpp"
#include "logging/logger.hpp"

namespace kelvan::logging {

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::string text(colour_code(msg.level));
    text += format_line(msg.time, msg.level, process_name(), std::string_view(msg.payload.data(), msg.payload.size()));
    text += RESET_CODE;
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace kelvan::logging
