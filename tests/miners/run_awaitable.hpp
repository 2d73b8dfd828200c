#pragma once
// Runs one coroutine to completion on a fresh io_context and returns its value (or rethrows).
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace kelvan::test {

template <class T, class Make>
T run_on(boost::asio::io_context& io, Make make) {
    std::optional<T> value;
    std::exception_ptr error;
    boost::asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) value.emplace(std::move(v));
    });
    io.run();
    io.restart();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

}  // namespace kelvan::test
