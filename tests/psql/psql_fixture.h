// Shared fixture of the face store tests: a uniquely named service role and
// database on the throwaway cluster, dropped afterwards, and an administrative
// connection to look at what the store did.
#pragma once

#include "qelt/common/logging.h"
#include "vexa_test/test_env.h"

#include <gtest/gtest.h>
#include <pqxx/pqxx>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <vector>
#include <string>
#include <thread>

namespace psql_test {

// A test's own literal quoting, independent of the code under test.
inline std::string SqlQuote(const std::string &text) {
    // Only single quotes are doubled, so it's becomes 'it''s'.
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("''") : std::string(1, c);
    }
    return out + "'";
}

// Within libpq's single-quoted values, a quote or backslash in the database name gets a backslash,
// so a'b becomes dbname='a\'b'. The admin, host and port are inserted as they stand.
inline std::string AdminConnText(const vexa_test::PgCluster &c, const std::string &db) {
    std::string quoted;
    for (char ch : db) {
        if (ch == '\'' || ch == '\\') {
            quoted += '\\';
        }
        quoted += ch;
    }
    return "dbname='" + quoted + "' user='" + c.admin + "' host='" + c.host + "' port='" + c.port + "'";
}

// Runs one statement as the administrative role and returns its result.
inline pqxx::result AdminExec(const vexa_test::PgCluster &c, const std::string &db, const std::string &sql) {
    // Each call opens a fresh connection, and a nontransaction runs the statement in autocommit.
    // That lets statements such as DROP DATABASE, which cannot run inside a transaction block, go
    // through this helper too.
    pqxx::connection conn(AdminConnText(c, db));
    pqxx::nontransaction tx(conn, "");
    return tx.exec(sql);
}

inline void DropRoleAndDatabase(const vexa_test::PgCluster &c, const std::string &role, const std::string &db) {
    try {
        // This connects to "postgres" because a database cannot be dropped while connected to it.
        // FORCE ends any sessions the store left open.
        pqxx::connection conn(AdminConnText(c, "postgres"));
        pqxx::nontransaction tx(conn, "");
        tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(db) + " WITH (FORCE)");
        tx.exec("DROP ROLE IF EXISTS " + tx.quote_name(role));
    } catch (const std::exception &e) {
        // A cleanup error is recorded as a test failure instead of being thrown out of TearDown.
        ADD_FAILURE() << "cleanup failed: " << e.what();
    }
}

// WaitFor polls every 20 ms and checks once more after the deadline, so a condition that turns
// true at the last moment still counts.
inline bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Collects what the store writes to "CONSOLE" while it lives: its last 4096
// lines, and how many lines there were.
class LogCapture {
public:
    // The ring buffer keeps the last 4096 messages. The "%v" pattern keeps only the message text,
    // which is why Has can compare whole lines exactly.
    LogCapture() : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
        if (auto logger = spdlog::get("CONSOLE")) {
            // Both sinks are appended to the live logger. If no "CONSOLE" logger exists, nothing
            // is captured and Total stays 0.
            logger->sinks().push_back(sink);
            logger->sinks().push_back(counter);
        }
    }
    ~LogCapture() {
        if (auto logger = spdlog::get("CONSOLE")) {
            auto &sinks = logger->sinks();
            // Only this capture's own two sinks are removed, so nested captures and the logger's
            // other sinks remain.
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
            sinks.erase(std::remove(sinks.begin(), sinks.end(), counter), sinks.end());
        }
    }
    std::vector<std::string> Lines() const { return sink->last_formatted(); }
    // Has needs a whole line to match exactly, while CountContaining below counts lines that
    // contain the text anywhere.
    bool Has(const std::string &line) const {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::size_t CountContaining(const std::string &part) const {
        std::size_t n = 0;
        for (const auto &l : Lines()) {
            n += l.find(part) != std::string::npos;
        }
        return n;
    }
    // Total counts every message, including those the ring buffer has already pushed out.
    std::size_t Total() const { return counter->total; }

private:
    struct Counter : spdlog::sinks::base_sink<std::mutex> {
        std::atomic<std::size_t> total{0};

    protected:
        // The counter only counts messages and keeps none of their text.
        void sink_it_(const spdlog::details::log_msg &) override { ++total; }
        void flush_() override {}
    };
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
};

class PgTest : public ::testing::Test {
protected:
    void SetUp() override {
        VEXA_REQUIRE_PG_CLUSTER(cluster);
        role = vexa_test::UniqueName("vxrole");
        db = vexa_test::UniqueName("vxdb");
        // This is set last, so TearDown drops the role and database only when setup got this far.
        haveCluster = true;
    }
    void TearDown() override {
        if (haveCluster) {
            DropRoleAndDatabase(cluster, role, db);
        }
    }
    pqxx::result Admin(const std::string &sql) { return AdminExec(cluster, db, sql); }
    // Count reads the first cell of the first row, so the statement must return at least one row.
    long long Count(const std::string &sql) { return Admin(sql)[0][0].as<long long>(); }

    vexa_test::TempDir tmp;
    vexa_test::PgCluster cluster;
    std::string role;
    std::string db;
    bool haveCluster = false;
};

}  // namespace psql_test
