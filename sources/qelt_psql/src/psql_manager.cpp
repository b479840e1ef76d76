#include "qelt/psql/psql_manager.h"

#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/psql/psql_text.h"

#include <cerrno>
#include <string>

#include <poll.h>
#include <sys/socket.h>

namespace qelt {
namespace vexa {

namespace {

// The administrative role that bootstraps the service role and its database.
constexpr const char *kAdminRole = "postgres";

// Values are quoted and escaped, so both sides read the text the same way.
std::string AdminConnectionText(const std::string &dbname, const std::string &host, const std::string &port) {
    return ConnectionOption("dbname", dbname) + " " + ConnectionOption("user", kAdminRole) + " " +
           ConnectionOption("host", host) + " " + ConnectionOption("port", port) + " " +
           ConnectionOption("client_encoding", "UTF8");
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

PsqlManager::PsqlManager() = default;

PsqlManager::~PsqlManager() {
    if (connection) {
        connection->disconnect();
        connection.reset();
    }
}

std::string PsqlManager::ServiceConnectionText() const {
    // client_encoding is fixed because the literals built here assume UTF-8.
    return ConnectionOption("dbname", databaseName) + " " + ConnectionOption("user", user) + " " +
           ConnectionOption("host", host) + " " + ConnectionOption("port", port) + " " +
           ConnectionOption("client_encoding", "UTF8");
}

bool PsqlManager::Init(const std::string &user_, const std::string &databaseName_, const std::string &host_,
                       const std::string &port_) {
    user = user_;
    databaseName = databaseName_;
    host = host_;
    port = port_;
    VX_LOG_DEBUG("PsqlManager::Init in");

    try {
        // CREATE DATABASE copies template1 and fails while anyone else is
        // connected to it, so two stores starting together must not sit
        // there: bootstrap from the maintenance database, as createdb does.
        std::unique_ptr<pqxx::connection> maintenance;
        try {
            maintenance = std::make_unique<pqxx::connection>(AdminConnectionText("postgres", host, port));
        } catch (const pqxx::broken_connection &) {
            maintenance = std::make_unique<pqxx::connection>(AdminConnectionText("template1", host, port));
        }
        pqxx::connection &bootstrap = *maintenance;
        if (!bootstrap.is_open()) {
            VX_LOG_ERROR("Failed to open connection to template1 database");
            return false;
        }
        pqxx::nontransaction tx(bootstrap, "");
        const pqxx::result roles = tx.exec("SELECT rolname FROM pg_roles WHERE rolname = " + tx.quote(user));
        if (roles.empty()) {
            try {
                tx.exec("CREATE USER " + tx.quote_name(user));
                VX_LOG_DEBUG("Created user {}", user);
            } catch (const std::exception &e) {
                VX_LOG_ERROR("{}", e.what());
                VX_LOG_ERROR("Failed to create user {}", user);
                return false;
            }
        } else {
            VX_LOG_DEBUG("User {} exists", user);
        }
        const pqxx::result dbs =
            tx.exec("SELECT datname FROM pg_database WHERE datname = " + tx.quote(databaseName));
        if (dbs.empty()) {
            try {
                tx.exec("CREATE DATABASE " + tx.quote_name(databaseName) + " OWNER " + tx.quote_name(user));
                VX_LOG_DEBUG("Created database {} with owner {}", databaseName, user);
            } catch (const std::exception &e) {
                VX_LOG_ERROR("{}", e.what());
                VX_LOG_ERROR("Failed to create database {}", databaseName);
                return false;
            }
        } else {
            VX_LOG_DEBUG("Database {} exists", databaseName);
        }
    } catch (const std::exception &e) {
        VX_LOG_ERROR("{}", e.what());
        VX_LOG_ERROR("Failed to initialize database and user");
        return false;
    }

    // No guard here: a failure to grant ends the caller's start-up.
    {
        pqxx::connection admin(AdminConnectionText(databaseName, host, port));
        if (admin.is_open()) {
            pqxx::nontransaction tx(admin, "");
            tx.exec("GRANT USAGE, CREATE ON SCHEMA public TO " + tx.quote_name(user));
        }
    }

    const std::string option = ServiceConnectionText();
    VX_LOG_DEBUG("psql connection option {}", option);
    try {
        return OpenServiceConnection();
    } catch (const std::exception &e) {
        VX_LOG_ERROR("{}", e.what());
        VX_LOG_ERROR("failed to init psql manager in connection stage");
        return false;
    }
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
    try {
        VX_LOG_INFO("Reopening PostgreSQL connection to {}", databaseName);
        return OpenServiceConnection();
    } catch (const std::exception &e) {
        VX_LOG_ERROR("{}", e.what());
        connection.reset();
        return false;
    }
}

bool PsqlManager::RunStatements(bool transactional, const StatementBody &body) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (!EnsureConnection()) {
            return false;
        }
        bool committing = false;
        try {
            if (transactional) {
                pqxx::work tx(*connection);
                body(tx);
                committing = true;
                tx.commit();
            } else {
                pqxx::nontransaction tx(*connection, "");
                body(tx);
            }
            return true;
        } catch (const pqxx::broken_connection &e) {
            VX_LOG_ERROR("{}", e.what());
            // An open transaction dies with its connection, so nothing of it
            // was committed; an autocommit statement may have run.
            if (!transactional || committing || attempt == 2) {
                return false;
            }
            VX_LOG_WARN("Connection lost before commit, retrying once on a new connection");
        } catch (const pqxx::in_doubt_error &e) {
            VX_LOG_ERROR("{}", e.what());
            return false;
        } catch (const pqxx::pqxx_exception &e) {
            VX_LOG_ERROR("{}", e.base().what());
            return false;
        }
    }
    return false;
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
