/*
 * Serves GET /api/logs by turning the three query texts into a zero-padded date, which names one
 * file in the log directory, and answering that file's last TAIL_LINES lines as a JSON array.
 * Every kept line must pass invalid_utf8_at, so one bad byte in the tail turns the whole answer
 * into a 500 rather than a shorter list.
 */
#include "server/api/logs.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "server/json_conventions.hpp"
#include "utils/paths.hpp"

namespace kelvan::server::api {

namespace {

constexpr std::size_t TAIL_LINES = 1000;

// Accepts the whole text as a decimal integer after dropping one leading '+'; empty text, overflow
// or trailing characters give nullopt. A leading '-' still parses and is left to the caller's
// range checks, while '07' gives 7.
std::optional<long long> decimal(const std::string& text) {
    std::string_view v = text;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    long long value = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return value;
}

// Offset of the first invalid UTF-8 sequence, or npos.
std::size_t invalid_utf8_at(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte sets the sequence length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3 and
        // 11110xxx 4. A continuation byte or 0xF8 and above gives 0, and a sequence cut off by the
        // end of the text is also rejected.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return i;
        unsigned cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), values
        // past 0x10FFFF and surrogates such as ED A0 80.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return i;
        i += n;
    }
    return std::string_view::npos;
}

// The last `count` lines of the file without their line feeds, oldest first. Reads
// backwards from the end, so a large day file costs only its tail.
std::vector<std::string> tail_lines(const std::filesystem::path& file, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("не удалось открыть " + file.string());
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    std::string tail;
    std::streamoff pos = size;
    constexpr std::streamoff BLOCK = 64 * 1024;
    auto line_feeds = [&tail] { return static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n')); };
    // count + 1 line feeds guarantee the first kept line is whole (the extra one may end the file).
    while (pos > 0 && line_feeds() <= count) {
        const std::streamoff n = std::min(BLOCK, pos);
        pos -= n;
        std::string block(static_cast<std::size_t>(n), '\0');
        in.seekg(pos);
        if (!in.read(block.data(), n)) throw std::runtime_error("ошибка чтения " + file.string());
        tail.insert(0, block);
    }
    std::vector<std::string> lines;
    std::string_view rest = tail;
    // One trailing line feed ends the last line rather than starting an empty one; an empty file
    // gives no lines.
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    else if (rest.empty()) return lines;
    while (lines.size() < count) {
        auto nl = rest.rfind('\n');
        // Text before the earliest line feed is kept only when the whole file was read, because
        // otherwise it may be the cut-off end of a longer line.
        if (nl == std::string_view::npos) {
            if (pos == 0) lines.emplace_back(rest);  // the file's first line
            break;
        }
        lines.emplace_back(rest.substr(nl + 1));
        rest = rest.substr(0, nl);
    }
    std::reverse(lines.begin(), lines.end());
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (invalid_utf8_at(lines[i]) != std::string_view::npos)
            throw std::runtime_error("файл " + file.filename().string() + " содержит байты, не являющиеся UTF-8");
    return lines;
}

Response get_logs(const Request& request) {
    auto arg = [&request](const char* name) {
        auto it = request.query.find(name);
        return it == request.query.end() ? std::string() : it->second;
    };
    const std::string year = arg("year"), month = arg("month"), day = arg("day");
    if (year.empty() || month.empty() || day.empty()) return error_response(400, "Необходимо указать year, month и day");
    auto date = log_date_text(year, month, day);
    if (!date) return error_response(400, "Передана некорректная дата");
    // The normalized date names the file, so month '3' and month '03' find the same file.
    const auto file = utils::log_dir() / (*date + "_kelvan.log");
    std::error_code ec;
    // A filesystem error is treated like a missing file and answers 404.
    if (!std::filesystem::is_regular_file(file, ec)) return error_response(404, "Файл логов за " + *date + " не найден");
    try {
        return json_response(200, {{"date", *date}, {"logs", tail_lines(file, TAIL_LINES)}});
    } catch (const std::exception& e) {
        return error_response(500, std::string("Ошибка при чтении файла логов: ") + e.what());
    }
}

}  // namespace

std::optional<std::string> log_date_text(const std::string& year, const std::string& month, const std::string& day) {
    auto y = decimal(year), m = decimal(month), d = decimal(day);
    // The ranges are checked before the casts below, so the conversions to int and unsigned cannot
    // wrap.
    if (!y || !m || !d || *y < 1 || *y > 9999 || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*y)), std::chrono::month(static_cast<unsigned>(*m)),
                                    std::chrono::day(static_cast<unsigned>(*d))};
    // ok() rejects days past the month's length, such as day 31 of month 4, or day 29 of month 2
    // outside leap years.
    if (!ymd.ok()) return std::nullopt;
    char out[16];
    // The result is at most ten characters plus the terminator; %04lld pads year '7' to '0007'.
    std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld", *y, *m, *d);
    return std::string(out);
}

void register_logs_routes(Router& router) { router.add("GET", "/api/logs", get_logs); }

}  // namespace kelvan::server::api
