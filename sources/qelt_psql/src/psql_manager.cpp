#include "qelt/psql/psql_manager.h"

#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/psql/psql_text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

namespace qelt {
namespace vexa {

namespace {

// The administrative role that bootstraps the service role and its database.
constexpr const char *kAdminRole = "postgres";

// Values are quoted and escaped, so both sides read the text the same way.
std::string AdminConnectionText(const std::string &dbname, const std::string &host, const std::string &port,
                                const std::string &limitOptions) {
    return ConnectionOption("dbname", dbname) + " " + ConnectionOption("user", kAdminRole) + " " +
           ConnectionOption("host", host) + " " + ConnectionOption("port", port) + " " +
           ConnectionOption("client_encoding", "UTF8") + limitOptions;
}

// libpq's own texts for a server that is not up yet, or not reachable yet:
// waiting may cure these, and nothing else at connection time.
bool TransientConnectionText(const std::string &text) {
    static const char *const kTransient[] = {
        "Connection refused",
        "No such file or directory",  // the server's socket is not there yet
        "timeout expired",
        "Connection timed out",
        "No route to host",
        "Network is unreachable",
        "Cannot assign requested address",
        "Temporary failure in name resolution",
        "the database system is starting up",
        "the database system is shutting down",
        "the database system is in recovery mode",
        "the database system is not yet accepting connections",
        "the database system is not accepting connections",
        "too many clients already",
        "remaining connection slots are reserved",
        "server closed the connection unexpectedly",
        "Connection reset by peer",
        "could not receive data from server",
        "could not send data to server",
        "statement exceeded its time limit",  // ours: the server stopped answering
    };
    return std::any_of(std::begin(kTransient), std::end(kTransient),
                       [&](const char *part) { return text.find(part) != std::string::npos; });
}

// Statement errors of the bootstrap that another try may not meet again: the
// connection or server went away, resources ran short, or a second store
// created the same role or database at the same moment.
bool TransientSqlState(const std::string &state) {
    const std::string cls = state.substr(0, 2);
    return cls == "08" || cls == "53" || cls == "57" || cls == "40" || state == "42P04" || state == "42710" ||
           state == "23505" || state == "55006";
}

// libpq's texts for a connect that timed out or was refused, or a server
// that cannot take connections now: the server is not to be reached.
bool UnreachableText(const std::string &text) {
    static const char *const kUnreachable[] = {
        "Connection refused",
        "No such file or directory",  // no server socket
        "timeout expired",
        "Connection timed out",
        "No route to host",
        "Network is unreachable",
        "the database system is starting up",
        "the database system is shutting down",
        "the database system is in recovery mode",
        "the database system is not yet accepting connections",
        "the database system is not accepting connections",
    };
    return std::any_of(std::begin(kUnreachable), std::end(kUnreachable),
                       [&](const char *part) { return text.find(part) != std::string::npos; });
}

bool TransientFailure(const std::exception &e) {
    if (const auto *sql = dynamic_cast<const pqxx::sql_error *>(&e)) {
        if (!sql->sqlstate().empty()) {
            return TransientSqlState(sql->sqlstate());
        }
    }
    return TransientConnectionText(e.what());
}

// Looks at what the server sent while the connection was idle: nothing, or a
// message (a notice, or the error a terminated backend sends before it
// closes) followed perhaps by the end of the stream.
bool ServerStillThere(pqxx::connection &conn) {
    for (int round = 0; round < 4; ++round) {
        const int fd = conn.sock();
        if (fd < 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, 0);
        if (ready == 0) {
            return true;
        }
        if (ready < 0) {
            return errno == EINTR;
        }
        char byte = 0;
        const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        conn.get_notifs();  // consumes the pending message; throws when the stream broke
        if (!conn.is_open()) {
            return false;
        }
    }
    return conn.is_open();
}

}  // namespace

// Closes the socket of a statement that outlives its time limit. libpq waits
// for an answer without any limit of its own (a stopped server still has its
// socket acknowledged by the kernel, so keepalives never fail); shutting the
// socket down makes the waiting call fail as on a lost connection.
class StatementWatch {
public:
    ~StatementWatch() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable()) {
            thread.join();
        }
    }

    void Start(int socket, std::chrono::milliseconds limit) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!thread.joinable()) {
            thread = std::thread([this] { Run(); });
        }
        fd = socket;
        deadline = std::chrono::steady_clock::now() + limit;
        armed = socket >= 0;
        fired = false;
        wake.notify_all();
    }

    // The limit starts again; nothing once it has fired.
    void Extend(std::chrono::milliseconds limit) {
        std::lock_guard<std::mutex> lock(mutex);
        if (armed) {
            deadline = std::chrono::steady_clock::now() + limit;
        }
    }

    // Disarms; true when the socket was shut since Start.
    bool Stop() {
        std::lock_guard<std::mutex> lock(mutex);
        armed = false;
        return fired;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (!armed) {
                wake.wait(lock);
            } else if (std::chrono::steady_clock::now() >= deadline) {
                // Only while armed: the owner's call is still inside libpq,
                // so the descriptor is open and still the connection's.
                ::shutdown(fd, SHUT_RDWR);
                fired = true;
                armed = false;
            } else {
                wake.wait_until(lock, deadline);
            }
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    bool armed = false;
    bool fired = false;
    bool stopping = false;
};

namespace {

// Arms the watch for one step; `TimedOut` disarms early and tells.
class WatchScope {
public:
    WatchScope(StatementWatch &w, int socket, std::chrono::milliseconds limit) : watch(w) {
        watch.Start(socket, limit);
    }
    ~WatchScope() { watch.Stop(); }
    WatchScope(const WatchScope &) = delete;
    WatchScope &operator=(const WatchScope &) = delete;
    bool TimedOut() { return watch.Stop(); }

private:
    StatementWatch &watch;
};

pqxx::result BoundedExec(StatementWatch &watch, std::chrono::milliseconds limit, pqxx::connection &conn,
                         pqxx::transaction_base &tx, const std::string &text) {
    WatchScope scope(watch, conn.sock(), limit);
    try {
        return tx.exec(text);
    } catch (const pqxx::broken_connection &) {
        if (scope.TimedOut()) {
            throw pqxx::broken_connection("statement exceeded its time limit of " + std::to_string(limit.count()) +
                                          " ms, connection closed");
        }
        throw;
    }
}

}  // namespace

// The time while the server is unreachable, and the probe that ends it: a
// thread, made at the first outage, that connects every kProbePause while
// one lasts and hands its connection to the manager once the server
// answered a statement on it.
class PsqlManager::Outage {
public:
    using Answer = std::function<void(std::unique_ptr<pqxx::connection>, std::uint64_t)>;

    explicit Outage(Answer answer) : answer(std::move(answer)) {}
    ~Outage() { Stop(); }

    // Ends the probe; its last connection may still be handed over meanwhile.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable()) {
            thread.join();
        }
    }

    bool Active() const { return active.load(); }

    // Starts an outage (a new one, even while one lasts) probed with
    // `connectionText` and `limit` for the probe's statement; false when
    // one already lasted.
    bool Begin(const std::string &connectionText, std::chrono::milliseconds limit) {
        bool began;
        {
            std::lock_guard<std::mutex> lock(mutex);
            began = !active.exchange(true);
            ++number;
            text = connectionText;
            probeLimit = limit;
            if (!thread.joinable()) {
                thread = std::thread([this] { Probe(); });
            }
        }
        wake.notify_all();
        return began;
    }

    // Ends the outage numbered `outageNumber` (any, when none is given);
    // false when another began since.
    bool End(std::optional<std::uint64_t> outageNumber = std::nullopt) {
        std::lock_guard<std::mutex> lock(mutex);
        if (outageNumber && *outageNumber != number) {
            return false;
        }
        return active.exchange(false);
    }

private:
    static constexpr std::chrono::milliseconds kProbePause{200};

    void Probe() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (!active) {
                wake.wait(lock);
                continue;
            }
            const std::uint64_t probed = number;
            const std::string connectionText = text;
            const std::chrono::milliseconds limit = probeLimit;
            lock.unlock();
            std::unique_ptr<pqxx::connection> fresh;
            try {
                fresh = std::make_unique<pqxx::connection>(connectionText);
                pqxx::nontransaction tx(*fresh, "");
                BoundedExec(watch, limit, *fresh, tx, "SELECT 1");
            } catch (const std::exception &) {
                fresh.reset();
            }
            if (fresh && fresh->is_open()) {
                answer(std::move(fresh), probed);
            }
            lock.lock();
            if (active) {
                wake.wait_for(lock, kProbePause, [this] { return stopping; });
            }
        }
    }

    Answer answer;
    std::atomic<bool> active{false};
    StatementWatch watch;  // the probe's own
    std::mutex mutex;      // guards the fields below
    std::condition_variable wake;
    std::thread thread;
    std::uint64_t number = 0;  // outages begun
    std::string text;
    std::chrono::milliseconds probeLimit{0};
    bool stopping = false;
};

std::string ConnectionOption(const std::string &keyword, const std::string &value) {
    std::string out = keyword;
    out += "='";
    for (char c : value) {
        if (c == '\'' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

PsqlManager::PsqlManager()
    : watch(std::make_unique<StatementWatch>()),
      outage(std::make_unique<Outage>([this](std::unique_ptr<pqxx::connection> fresh, std::uint64_t number) {
          Answered(std::move(fresh), number);
      })) {}

PsqlManager::~PsqlManager() {
    outage->Stop();  // its probe hands connections to this manager
    if (connection) {
        connection->disconnect();
        connection.reset();
    }
}

void PsqlManager::SetTimeLimits(const PsqlTimeLimits &newLimits) { limits = newLimits; }

std::string PsqlManager::LimitOptions() const {
    return " " + ConnectionOption("connect_timeout", std::to_string(limits.connect.count())) + " " +
           ConnectionOption("keepalives", "1") + " " +
           ConnectionOption("keepalives_idle", std::to_string(limits.keepaliveIdle.count())) + " " +
           ConnectionOption("keepalives_interval", std::to_string(limits.keepaliveInterval.count())) + " " +
           ConnectionOption("keepalives_count", std::to_string(limits.keepaliveCount));
}

std::string PsqlManager::ServiceConnectionText() const {
    // client_encoding is fixed because the literals built here assume UTF-8.
    return ConnectionOption("dbname", databaseName) + " " + ConnectionOption("user", user) + " " +
           ConnectionOption("host", host) + " " + ConnectionOption("port", port) + " " +
           ConnectionOption("client_encoding", "UTF8") + LimitOptions();
}

void PsqlManager::FailInit(const std::string &error, bool permanent) {
    // libpq ends its texts with a line break.
    lastInitError = error.substr(0, error.find_last_not_of(" \t\r\n") + 1);
    lastInitErrorPermanent = permanent;
}

void PsqlManager::BeginInit(const std::string &user_, const std::string &databaseName_, const std::string &host_,
                            const std::string &port_) {
    user = user_;
    databaseName = databaseName_;
    host = host_;
    port = port_;
    lastInitError.clear();
    lastInitErrorPermanent = false;
}

bool PsqlManager::Init(const std::string &user_, const std::string &databaseName_, const std::string &host_,
                       const std::string &port_) {
    BeginInit(user_, databaseName_, host_, port_);
    VX_LOG_DEBUG("PsqlManager::Init in");

    if (user.empty() || databaseName.empty()) {
        FailInit(std::string("empty ") + (user.empty() ? "role" : "database") + " name", true);
        VX_LOG_ERROR("{}", lastInitError);
        VX_LOG_ERROR("Failed to initialize database and user");
        return false;
    }
    const std::string limitOptions = LimitOptions();
    auto exec = [&](pqxx::connection &conn, pqxx::transaction_base &tx, const std::string &text) {
        return BoundedExec(*watch, limits.statement, conn, tx, text);
    };

    try {
        // CREATE DATABASE copies template1 and fails while anyone else is
        // connected to it, so two stores starting together must not sit
        // there: bootstrap from the maintenance database, as createdb does.
        std::unique_ptr<pqxx::connection> maintenance;
        try {
            maintenance = std::make_unique<pqxx::connection>(AdminConnectionText("postgres", host, port, limitOptions));
        } catch (const pqxx::broken_connection &e) {
            if (std::string(e.what()).find("database \"postgres\" does not exist") == std::string::npos) {
                throw;
            }
            maintenance =
                std::make_unique<pqxx::connection>(AdminConnectionText("template1", host, port, limitOptions));
        }
        pqxx::connection &bootstrap = *maintenance;
        if (!bootstrap.is_open()) {
            FailInit("the bootstrap connection did not open", false);
            VX_LOG_ERROR("Failed to open connection to template1 database");
            return false;
        }
        pqxx::nontransaction tx(bootstrap, "");
        const pqxx::result roles =
            exec(bootstrap, tx, "SELECT rolname FROM pg_roles WHERE rolname = " + tx.quote(user));
        if (roles.empty()) {
            try {
                exec(bootstrap, tx, "CREATE USER " + tx.quote_name(user));
                VX_LOG_DEBUG("Created user {}", user);
            } catch (const std::exception &e) {
                FailInit(e.what(), !TransientFailure(e));
                VX_LOG_ERROR("{}", e.what());
                VX_LOG_ERROR("Failed to create user {}", user);
                return false;
            }
        } else {
            VX_LOG_DEBUG("User {} exists", user);
        }
        const pqxx::result dbs =
            exec(bootstrap, tx, "SELECT datname FROM pg_database WHERE datname = " + tx.quote(databaseName));
        if (dbs.empty()) {
            try {
                exec(bootstrap, tx,
                     "CREATE DATABASE " + tx.quote_name(databaseName) + " OWNER " + tx.quote_name(user));
                VX_LOG_DEBUG("Created database {} with owner {}", databaseName, user);
            } catch (const std::exception &e) {
                FailInit(e.what(), !TransientFailure(e));
                VX_LOG_ERROR("{}", e.what());
                VX_LOG_ERROR("Failed to create database {}", databaseName);
                return false;
            }
        } else {
            VX_LOG_DEBUG("Database {} exists", databaseName);
        }
    } catch (const std::exception &e) {
        FailInit(e.what(), !TransientFailure(e));
        VX_LOG_ERROR("{}", e.what());
        VX_LOG_ERROR("Failed to initialize database and user");
        return false;
    }

    // No guard here: a failure to grant ends the caller's start-up. A role
    // that may use and create in the schema by itself (as a superuser, as
    // its owner or a member of the owning role, by its own grant or by a
    // grant to a role whose rights it inherits) is granted nothing, so that
    // a start against a store set up before changes nothing and also starts
    // where PostgreSQL can only read. What PUBLIC may do does not count:
    // PostgreSQL 14 and older let PUBLIC create there, and a later REVOKE
    // from PUBLIC would take it away. pg_has_role's USAGE is true of the
    // role itself and of the roles it inherits from, not of those it may
    // only SET ROLE to.
    {
        pqxx::connection admin(AdminConnectionText(databaseName, host, port, limitOptions));
        if (admin.is_open()) {
            pqxx::nontransaction tx(admin, "");
            const std::string heldGrant =
                "EXISTS (SELECT FROM aclexplode(n.nspacl) a WHERE a.grantee <> 0 AND "
                "pg_has_role(r.oid, a.grantee, 'USAGE') AND a.privilege_type = ";
            const pqxx::result granted =
                exec(admin, tx,
                     "SELECT r.rolsuper OR pg_has_role(r.oid, n.nspowner, 'USAGE') OR (" + heldGrant +
                         "'USAGE') AND " + heldGrant + "'CREATE')) FROM pg_namespace n, pg_roles r WHERE " +
                         "n.nspname = 'public' AND r.rolname = " + tx.quote(user));
            if (granted.empty() || granted[0][0].is_null() || !granted[0][0].as<bool>()) {
                exec(admin, tx, "GRANT USAGE, CREATE ON SCHEMA public TO " + tx.quote_name(user));
                VX_LOG_DEBUG("Granted usage and create on schema public to {}", user);
            }
        }
    }

    const std::string option = ServiceConnectionText();
    VX_LOG_DEBUG("psql connection option {}", option);
    return OpenServiceConnectionOrFail(true);
}

bool PsqlManager::Connect(const std::string &user_, const std::string &databaseName_, const std::string &host_,
                          const std::string &port_) {
    BeginInit(user_, databaseName_, host_, port_);
    return OpenServiceConnectionOrFail(false);
}

bool PsqlManager::OpenServiceConnectionOrFail(bool logException) {
    try {
        if (OpenServiceConnection()) {
            if (outage->End()) {
                VX_LOG_INFO("PostgreSQL answers again: statements go to it again");
            }
            return true;
        }
        FailInit("the service connection did not open", false);
    } catch (const std::exception &e) {
        FailInit(e.what(), !TransientFailure(e));
        if (logException) {
            VX_LOG_ERROR("{}", e.what());
            VX_LOG_ERROR("failed to init psql manager in connection stage");
        }
    }
    return false;
}

bool PsqlManager::OpenServiceConnection() {
    auto fresh = std::make_unique<pqxx::connection>(ServiceConnectionText());
    if (connection) {
        connection->disconnect();
    }
    connection = std::move(fresh);
    if (connection->is_open()) {
        VX_LOG_DEBUG("Successfully connected to {} with user {}", connection->dbname(), connection->username());
        return true;
    }
    VX_LOG_ERROR("Fail to connect to {} with user {}", databaseName, user);
    return false;
}

bool PsqlManager::EnsureConnection() {
    if (connection && connection->is_open()) {
        // A server that went away since the last statement is noticed here,
        // before anything is sent, so reopening cannot repeat a statement.
        try {
            if (ServerStillThere(*connection)) {
                return true;
            }
        } catch (const std::exception &e) {
            VX_LOG_WARN("PostgreSQL connection lost: {}", e.what());
        }
    }
    if (databaseName.empty() && user.empty()) {
        VX_LOG_ERROR("PostgreSQL connection is not initialized");
        return false;
    }
    return Reconnect();
}

bool PsqlManager::Reconnect() {
    try {
        VX_LOG_INFO("Reopening PostgreSQL connection to {}", databaseName);
        return OpenServiceConnection();
    } catch (const std::exception &e) {
        VX_LOG_ERROR("{}", e.what());
        connection.reset();
        if (UnreachableText(e.what())) {
            MarkUnreachable(e.what());
        }
        return false;
    }
}

void PsqlManager::MarkUnreachable(const std::string &why) {
    const std::string reason = why.substr(0, why.find_last_not_of(" \t\r\n") + 1);
    if (outage->Begin(ServiceConnectionText(), std::chrono::duration_cast<std::chrono::milliseconds>(limits.connect))) {
        VX_LOG_ERROR("PostgreSQL cannot be reached ({}): statements fail at once until it answers again", reason);
    }
}

void PsqlManager::Answered(std::unique_ptr<pqxx::connection> fresh, std::uint64_t outageNumber) {
    const std::lock_guard<std::recursive_mutex> lock(statementMutex);
    if (!outage->End(outageNumber)) {
        fresh->disconnect();
        return;
    }
    if (connection) {
        connection->disconnect();
    }
    connection = std::move(fresh);
    VX_LOG_INFO("PostgreSQL answers again: statements go to it again");
}

bool PsqlManager::Unreachable() const { return outage->Active(); }

bool PsqlManager::Reachable() {
    const std::lock_guard<std::recursive_mutex> lock(statementMutex);
    return !outage->Active() && EnsureConnection();
}

bool PsqlManager::RunStatements(bool transactional, const StatementBody &body) {
    const std::lock_guard<std::recursive_mutex> lock(statementMutex);
    if (outage->Active()) {
        VX_LOG_DEBUG("PostgreSQL cannot be reached: the statement is not sent");
        return false;
    }
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (!EnsureConnection()) {
            return false;
        }
        bool committing = false;
        WatchScope scope(*watch, connection->sock(), limits.statement);
        // A server that stopped answering is not retried: the limit already
        // passed once. One new connection tells a slow statement from a
        // server that cannot be reached; after that the statements behind
        // fail at once until it answers again.
        auto timedOut = [&] {
            if (!scope.TimedOut()) {
                return false;
            }
            VX_LOG_ERROR("PostgreSQL statement exceeded its time limit of {} ms, connection closed",
                         limits.statement.count());
            connection.reset();
            if (!Reconnect() && !outage->Active()) {
                MarkUnreachable("a statement exceeded its time limit and no new connection opened");
            }
            return true;
        };
        try {
            if (transactional) {
                pqxx::work tx(*connection);
                body(tx);
                committing = true;
                watch->Extend(limits.statement);
                tx.commit();
            } else {
                pqxx::nontransaction tx(*connection, "");
                body(tx);
            }
            return true;
        } catch (const pqxx::broken_connection &e) {
            VX_LOG_ERROR("{}", e.what());
            if (timedOut()) {
                return false;
            }
            // An open transaction dies with its connection, so nothing of it
            // was committed; an autocommit statement may have run.
            if (!transactional || committing || attempt == 2) {
                return false;
            }
            VX_LOG_WARN("Connection lost before commit, retrying once on a new connection");
        } catch (const pqxx::in_doubt_error &e) {
            VX_LOG_ERROR("{}", e.what());
            timedOut();
            return false;
        } catch (const pqxx::pqxx_exception &e) {
            VX_LOG_ERROR("{}", e.base().what());
            timedOut();
            return false;
        }
    }
    return false;
}

pqxx::result PsqlManager::Exec(pqxx::transaction_base &tx, const std::string &text) {
    watch->Extend(limits.statement);
    return tx.exec(text);
}

bool PsqlManager::Transaction(const std::string &text, bool transactional, pqxx::result &result) {
    pqxx::result executed;
    const bool ok = RunStatements(transactional, [&](pqxx::transaction_base &tx) { executed = tx.exec(text); });
    if (ok) {
        result = std::move(executed);
    }
    return ok;
}

bool PsqlManager::Select(const std::string &table, const std::vector<std::string> &columns,
                         const std::string &condition, pqxx::result &result) {
    const std::string cols = columns.empty() ? std::string("*") : joinStr(columns, ", ");
    return Transaction("SELECT " + cols + " FROM " + table + " " + condition + ";", false, result);
}

bool PsqlManager::Insert(const std::string &table, const std::vector<std::string> &columns,
                         const std::vector<std::vector<std::string>> &rows, const std::vector<std::string> &returning,
                         pqxx::result &result) {
    const std::string head = "INSERT INTO " + table + " (" + joinStr(columns, ", ") + ") VALUES (";
    const std::string tail = ") " + (returning.empty() ? std::string() : "RETURNING " + joinStr(returning, ", ")) + ";";
    std::string text;
    for (const auto &row : rows) {
        text += head + joinStr(row, ", ") + tail;
    }
    return Transaction(text, true, result);
}

bool PsqlManager::Update(const std::string &table, const std::vector<std::string> &columns,
                         const std::vector<std::string> &values, const std::string &condition, pqxx::result &result) {
    if (columns.size() != values.size()) {
        VX_LOG_ERROR("Unequal columns and data number");
        return false;
    }
    std::string text = "UPDATE " + table + " SET ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) {
            text += ", ";
        }
        text += columns[i] + "=" + values[i];
    }
    text += " " + condition + ";";
    return Transaction(text, true, result);
}

bool PsqlManager::Delete(const std::string &table, const std::string &condition, pqxx::result &result) {
    return Transaction("DELETE FROM " + table + " " + condition + ";", true, result);
}

bool PsqlManager::DescribeTable(const std::string &table) {
    pqxx::result result;
    const bool ok = Select("information_schema.columns", {"column_name", "column_default", "is_nullable", "data_type"},
                           "WHERE table_name=" + Val2QueryStr(table), result);
    if (!ok) {
        return false;
    }
    // information_schema shows only what the role may see, so no rows means
    // the table is missing or out of reach: neither can be described.
    if (result.empty()) {
        VX_LOG_ERROR("Table \"{}\" not found", table);
        return false;
    }
    VX_LOG_DEBUG("TABLE \"{}\"", table);
    VX_LOG_DEBUG("column_name | column_default | is_nullable | data_type");
    VX_LOG_DEBUG("{}", std::string(54, '-'));
    for (const auto &row : result) {
        std::string line;
        for (const auto &field : row) {
            line += field.is_null() ? std::string("null") : std::string(field.c_str());
            line += " | ";
        }
        VX_LOG_DEBUG("{}", line);
    }
    return true;
}

}  // namespace vexa
}  // namespace qelt
