// Generic PostgreSQL layer of the face store: bootstrap of the service role
// and database, one service connection, and statements built from table and
// column names, value texts (ready SQL literals) and a condition clause.
#pragma once

#include <pqxx/pqxx>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qelt {
namespace vexa {

// One "keyword='value'" pair of a libpq connection text, the value quoted by
// libpq's rules so that blanks or quotes in it cannot add keywords.
std::string ConnectionOption(const std::string &keyword, const std::string &value);

// Time limits of every connection the store opens, so that a server that
// stops answering holds no caller for longer than these.
struct PsqlTimeLimits {
    // libpq's connect_timeout: the whole connection attempt, login included
    // (libpq counts whole seconds and takes at least 2).
    std::chrono::seconds connect{10};
    // One statement's round trip, measured here: past it the connection is
    // closed and the statement fails as on a lost connection.
    std::chrono::milliseconds statement{std::chrono::seconds(120)};
    // TCP keepalives of idle connections: first probe, interval, probes.
    std::chrono::seconds keepaliveIdle{30};
    std::chrono::seconds keepaliveInterval{10};
    int keepaliveCount = 3;
};

class StatementWatch;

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

    // Stores the settings and opens the service connection once, within the
    // connect time limit: no bootstrap, no retry. For a further connection
    // to a store that another manager's Init has already set up.
    bool Connect(const std::string &user, const std::string &databaseName, const std::string &host,
                 const std::string &port);

    // Why the last Init or Connect failed (empty after a success), and whether waiting
    // cannot cure it: login refused, no such role or database, a setting the
    // server or libpq rejects. Refused or unreachable servers are not.
    const std::string &LastInitError() const { return lastInitError; }
    bool LastInitErrorPermanent() const { return lastInitErrorPermanent; }

    // Whether the service connection is open now: one found lost (closed by
    // the server, say) is opened again first. No statement is sent. False
    // while the server is unreachable (see Unreachable).
    bool Reachable();

    // Whether the server was found unreachable (a statement past its time
    // limit and a new connection that failed, or a connect that timed out or
    // was refused) and has not answered since. Meanwhile every statement
    // fails at once, sending nothing and trying no connect of its own, so
    // that callers in line fail one after another without each waiting for
    // its own connects. A probe in the background connects again and again
    // (a fifth of a second apart when refused); once the server answers it,
    // the service connection is the probe's and statements run again. Init
    // and Connect end it too.
    bool Unreachable() const;

    // Applies to connections opened and statements started afterwards.
    void SetTimeLimits(const PsqlTimeLimits &limits);
    const PsqlTimeLimits &TimeLimits() const { return limits; }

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

    // One statement of a RunStatements body: the statement time limit starts
    // again for it.
    pqxx::result Exec(pqxx::transaction_base &tx, const std::string &text);

private:
    bool EnsureConnection();
    // EnsureConnection's connect, which marks the server unreachable when
    // the connect timed out or was refused.
    bool Reconnect();
    void MarkUnreachable(const std::string &why);
    // The probe's connection, once the server answered it: taken as the
    // service connection unless the server was found unreachable again
    // since the probe began (`outageNumber`).
    void Answered(std::unique_ptr<pqxx::connection> fresh, std::uint64_t outageNumber);
    bool OpenServiceConnection();
    // OpenServiceConnection, recording why it failed (LastInitError); Init
    // also logs an exception's text.
    bool OpenServiceConnectionOrFail(bool logException);
    std::string ServiceConnectionText() const;
    std::string LimitOptions() const;
    // Takes the settings of an Init or Connect and forgets the last failure.
    void BeginInit(const std::string &user, const std::string &databaseName, const std::string &host,
                   const std::string &port);
    void FailInit(const std::string &error, bool permanent);

    std::string user;
    std::string databaseName;
    std::string host;
    std::string port;
    // Guards connection and watch: one statement body at a time on the one
    // service connection, whichever thread calls (recursive, so a body that
    // wrongly nests fails in libpqxx as before instead of hanging).
    std::recursive_mutex statementMutex;
    std::unique_ptr<pqxx::connection> connection;
    PsqlTimeLimits limits;
    std::unique_ptr<StatementWatch> watch;
    class Outage;
    std::unique_ptr<Outage> outage;  // its probe is stopped first when the manager goes
    std::string lastInitError;
    bool lastInitErrorPermanent = false;
};

}  // namespace vexa
}  // namespace qelt
