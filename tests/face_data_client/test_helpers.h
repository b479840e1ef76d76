// Shared fixtures of the face-data tests: a captured "CV" log, a throwaway
// database with its own role, and identity records as the asset-data service
// sends them.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "vexa_test/test_env.h"

namespace facedata_test {

using json = nlohmann::json;

using vexa_test::kWaitLimit;

// Collects the text of every message written to the "CV" logger.
class LogCapture {
public:
    // Reuses the registered "CV" logger when one exists, so code already holding it is captured
    // too; otherwise it creates and registers an empty one. The level is lowered to debug on that
    // shared logger and stays so after destruction.
    LogCapture() {
        sink_ = std::make_shared<Sink>();
        auto logger = spdlog::get("CV");
        if (!logger) {
            logger = std::make_shared<spdlog::logger>("CV");
            spdlog::register_logger(logger);
        }
        logger->set_level(spdlog::level::debug);
        logger->sinks().push_back(sink_);
        logger_ = logger;
    }
    // Removes only this capture's sink, found by pointer, and leaves sinks added by others in
    // place; the logger itself stays registered.
    ~LogCapture() {
        auto &sinks = logger_->sinks();
        for (auto it = sinks.begin(); it != sinks.end(); ++it) {
            if (*it == sink_) {
                sinks.erase(it);
                break;
            }
        }
    }
    std::vector<std::string> Lines() const { return sink_->Lines(); }
    // Counts whole-message matches only: the payload is stored without pattern formatting, so "x"
    // does not match "x done".
    std::size_t Count(const std::string &text) const {
        std::size_t n = 0;
        for (const auto &line : Lines()) {
            n += line == text ? 1 : 0;
        }
        return n;
    }
    bool Has(const std::string &text) const { return Count(text) > 0; }
    // True when a line starts with `prefixes`, or with one of its
    // "|"-separated alternatives.
    bool HasPrefix(const std::string &prefixes) const {
        // Splits on every bar, so "ab|cd" gives {"ab", "cd"}; a trailing bar as in "ab|" adds an
        // empty option, which matches any line.
        std::vector<std::string> options;
        std::size_t start = 0;
        for (std::size_t bar; (bar = prefixes.find('|', start)) != std::string::npos; start = bar + 1) {
            options.push_back(prefixes.substr(start, bar - start));
        }
        options.push_back(prefixes.substr(start));
        for (const auto &line : Lines()) {
            for (const auto &prefix : options) {
                if (line.compare(0, prefix.size(), prefix) == 0) {
                    return true;
                }
            }
        }
        return false;
    }
    // Waits until a line equal to `text` was logged `times` times.
    bool WaitFor(const std::string &text, std::size_t times = 1, std::chrono::milliseconds limit = kWaitLimit) const {
        return sink_->WaitUntil([&] { return Count(text) >= times; }, limit);
    }
    bool WaitForPrefix(const std::string &prefix, std::chrono::milliseconds limit = kWaitLimit) const {
        return sink_->WaitUntil([&] { return HasPrefix(prefix); }, limit);
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> Lines() {
            std::lock_guard<std::mutex> lock(linesMutex_);
            return lines_;
        }
        // Rechecks `done` after each notification from sink_it_ until a deadline fixed at the
        // call; at the deadline `done` gets one last check, so a message arriving just then still
        // counts.
        bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!done()) {
                std::unique_lock<std::mutex> lock(linesMutex_);
                if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
                    // done() locks linesMutex_ through Lines(), so this lock must be released
                    // first; calling it while still locked would deadlock on the non-recursive
                    // mutex.
                    lock.unlock();
                    return done();
                }
            }
            return true;
        }

    protected:
        // base_sink already serializes calls here with its own mutex; linesMutex_ is separate so
        // readers never take that one. Notifying after the lock is released lets woken waiters
        // take it at once.
        void sink_it_(const spdlog::details::log_msg &msg) override {
            {
                std::lock_guard<std::mutex> lock(linesMutex_);
                lines_.emplace_back(msg.payload.data(), msg.payload.size());
            }
            cv_.notify_all();
        }
        void flush_() override {}

    private:
        std::mutex linesMutex_;
        std::condition_variable cv_;
        std::vector<std::string> lines_;
    };

    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

// A database owned by a fresh login role, both dropped at the end.
class TestDatabase {
public:
    // An empty dbName picks a unique name; the role is always fresh and owns the database, so
    // Connect can log in as it.
    explicit TestDatabase(const vexa_test::PgCluster &cluster, const std::string &dbName = "")
        : cluster_(cluster) {
        role_ = vexa_test::UniqueName("fdrole");
        db_ = dbName.empty() ? vexa_test::UniqueName("fddb") : dbName;
        pqxx::connection admin(AdminText("postgres"));
        // A nontransaction, because PostgreSQL refuses CREATE DATABASE inside a transaction block;
        // quote_name keeps names with odd characters intact.
        pqxx::nontransaction tx(admin);
        tx.exec("CREATE ROLE " + tx.quote_name(role_) + " LOGIN");
        tx.exec("CREATE DATABASE " + tx.quote_name(db_) + " OWNER " + tx.quote_name(role_));
    }
    ~TestDatabase() {
        // Errors are swallowed so a failing cleanup never throws from the destructor. FORCE ends
        // sessions still connected, and the database goes first because a role that owns one
        // cannot be dropped.
        try {
            pqxx::connection admin(AdminText("postgres"));
            pqxx::nontransaction tx(admin);
            tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(db_) + " WITH (FORCE)");
            tx.exec("DROP ROLE IF EXISTS " + tx.quote_name(role_));
        } catch (const std::exception &) {
        }
    }
    const std::string &role() const { return role_; }
    const std::string &db() const { return db_; }
    const vexa_test::PgCluster &cluster() const { return cluster_; }

    // A fresh connection as the database's owner, for checking the table.
    std::unique_ptr<pqxx::connection> Connect() const {
        // No password is sent; the database name is single-quoted, with its quotes and backslashes
        // escaped as connection strings require.
        return std::make_unique<pqxx::connection>("host=" + cluster_.host + " port=" + cluster_.port +
                                                  " user=" + role_ + " dbname='" + Escaped(db_) + "'");
    }
    pqxx::result Query(const std::string &sql) const {
        auto conn = Connect();
        // Each query runs on a new connection in its own committed transaction, so it sees
        // everything committed before it.
        pqxx::work tx(*conn);
        pqxx::result r = tx.exec(sql);
        tx.commit();
        return r;
    }
    long Count(const std::string &table = "vx_face_identity_data") const {
        // The table name is pasted in unquoted; the single row's first field holds the count.
        return Query("SELECT count(*) FROM " + table)[0][0].as<long>();
    }

private:
    static std::string Escaped(const std::string &v) {
        std::string out;
        for (char c : v) {
            if (c == '\'' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    }
    std::string AdminText(const std::string &db) const {
        // Connects as the cluster's admin user; dbname is left unquoted, which suits the fixed
        // "postgres" database.
        return "host=" + cluster_.host + " port=" + cluster_.port + " user=" + cluster_.admin + " dbname=" + db;
    }
    vexa_test::PgCluster cluster_;
    std::string role_;
    std::string db_;
};

// Padded Base64: each full group of three bytes becomes four characters, and one or two leftover
// bytes become two or three characters plus "==" or "=". Five bytes give 4 + 3 + 1 = 8 characters;
// an empty vector gives an empty string.
inline std::string Base64Encode(const std::vector<uint8_t> &bytes) {
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, which would wrap around for fewer than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t g = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(g >> 18) & 63];
        out += alphabet[(g >> 12) & 63];
        out += alphabet[(g >> 6) & 63];
        out += alphabet[g & 63];
    }
    if (bytes.size() - i == 1) {
        const uint32_t g = bytes[i] << 16;
        out += alphabet[(g >> 18) & 63];
        out += alphabet[(g >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const uint32_t g = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(g >> 18) & 63];
        out += alphabet[(g >> 12) & 63];
        out += alphabet[(g >> 6) & 63];
        out += "=";
    }
    return out;
}

// Little-endian bytes of the floats (the test machine is little-endian).
inline std::vector<uint8_t> FloatBytes(const std::vector<float> &values) {
    // Copies the floats' in-memory representation: 512 floats give 2048 bytes.
    std::vector<uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// 512 values derived from `seed`, with a few that print in exponent form.
inline std::vector<float> Embedding(int seed) {
    std::vector<float> v(512);
    for (int i = 0; i < 512; ++i) {
        // Values lie in about [-0.5, 0.502]; seed 1 at i 0 gives 131 / 997 - 0.5, about -0.369.
        v[i] = static_cast<float>((seed * 131 + i * 7) % 1000) / 997.0f - 0.5f;
    }
    // A magnitude this small prints in exponent form; v[2] grows with the seed, so it differs from
    // seed to seed.
    v[1] = -1.5e-05f;
    v[2] = 0.0123457f * static_cast<float>(seed + 1);
    return v;
}

// 2048 bytes are 682 full groups plus two left over, so the text is 2732 characters long.
inline std::string Feature(int seed) { return Base64Encode(FloatBytes(Embedding(seed))); }

// One identity record as the list endpoint sends it.
inline json Record(const std::string &user, const std::string &token, int seed, int status = 1) {
    // Subject and unique ids derive from the token, so one token always yields the same ids; the
    // encoded feature sits inside metadata.
    return json{{"status", status},
                {"user_id", user},
                {"subject_id", "subj-" + token},
                {"unique_id", "uniq-" + token},
                {"metadata", {{"token", token}, {"feature_in_house", Feature(seed)}}}};
}

}  // namespace facedata_test
