#pragma once
// The only access to the `subnetworks` table: the IP ranges in which miners are looked for,
// each with an on/off switch, an optional label and the miners' password.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/sql.hpp"

namespace kelvan::database {

// One row of `subnetworks`. `ip` is stored exactly as given (a network in address/prefix form
// or one address); readers parse it themselves. `password` is a secret: never log or return it.
struct Subnet {
    std::int64_t id = 0;
    bool enable = true;
    std::optional<std::string> name;
    std::optional<std::string> password;
    std::string ip;
    std::string timestamp;  // local creation time as stored
};

// A database failure of a repository operation; what() is the operation's Russian prefix
// followed by the database's message.
class RepositoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stateless: every operation is one statement on the calling thread's connection. Finding
// nothing is a value (nullopt / false), never an error.
class SubnetworksRepository {
public:
    SubnetworksRepository() = delete;

    static std::int64_t create(bool enable, const std::optional<std::string>& name, const std::string& ip,
                               const std::optional<std::string>& password);
    static std::optional<Subnet> get_by_id(std::int64_t id);
    // Exactly that name, the lowest id among equals.
    static std::optional<Subnet> get_by_name(const std::string& name);
    // Exactly that text (not network equality), the lowest id among equals.
    static std::optional<Subnet> get_by_ip(const std::string& ip);
    // Ascending id.
    static std::vector<Subnet> list_all();
    // Writes, of fields, only "ip", "name" and "enable" (others, the password among them, are
    // dropped). Nothing left: false without touching the database. True when the row exists.
    // A null "ip" or "enable" fails on the NOT NULL constraint (RepositoryError).
    static bool update(std::int64_t id, const std::map<std::string, DbValue>& fields);
    // Removes the row (named `remove` because `delete` is reserved). Schedule rows naming the id stay.
    static bool remove(std::int64_t id);
};

}  // namespace kelvan::database
