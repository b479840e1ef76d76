// Generic PostgreSQL layer of the face store: bootstrap of the service role
// and database, one service connection, and statements built from table and
// column names, value texts (ready SQL literals) and a condition clause.
#pragma once

#include <pqxx/pqxx>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qelt {
namespace vexa {

// One "keyword='value'" pair of a libpq connection text, the value quoted by
// libpq's rules so that blanks or quotes in it cannot add keywords.
std::string ConnectionOption(const std::string &keyword, const std::string &value);

class PsqlManager {
public:
    PsqlManager();
    ~PsqlManager();
    PsqlManager(const PsqlManager &) = delete;
    PsqlManager &operator=(const PsqlManager &) = delete;

    // Stores the settings, creates the role and its database through the
    // administrative role when missing, and opens the service connection.
    bool Init(const std::string &user, const std::string &databaseName, const std::string &host,
              const std::string &port);

    // Runs the whole text (one or more statements) in one transaction, or in
    // autocommit mode. `result` receives the result only on success.
    bool Transaction(const std::string &text, bool transactional, pqxx::result &result);

    bool Select(const std::string &table, const std::vector<std::string> &columns, const std::string &condition,
                pqxx::result &result);
    bool Insert(const std::string &table, const std::vector<std::string> &columns,
                const std::vector<std::vector<std::string>> &rows, const std::vector<std::string> &returning,
                pqxx::result &result);
    bool Update(const std::string &table, const std::vector<std::string> &columns,
                const std::vector<std::string> &values, const std::string &condition, pqxx::result &result);
    bool Delete(const std::string &table, const std::string &condition, pqxx::result &result);

    // Logs the columns of a table. False when the select failed or shows no
    // column (no such table, or none the role may see).
    bool DescribeTable(const std::string &table);

protected:
    using StatementBody = std::function<void(pqxx::transaction_base &)>;

    // Runs `body` in one transaction (or autocommit). A connection found lost
    // before anything was sent, or lost inside a transaction before its commit,
    // is reopened and the body run once more; a lost commit is never retried.
    bool RunStatements(bool transactional, const StatementBody &body);

private:
    bool EnsureConnection();
    bool OpenServiceConnection();
    std::string ServiceConnectionText() const;

    std::string user;
    std::string databaseName;
    std::string host;
    std::string port;
    std::unique_ptr<pqxx::connection> connection;
};

}  // namespace vexa
}  // namespace qelt
