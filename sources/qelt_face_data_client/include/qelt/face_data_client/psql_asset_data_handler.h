// The identity face table: identity records from the asset-data service, one
// row per (face token, user), with the 512-value embedding kept as JSON text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

// Standard base64 (RFC 4648) decoder that stops at the first "=" or at the
// first byte outside the alphabet.
class Base64Decoder {
public:
    Base64Decoder();
    std::vector<uint8_t> decode(const std::string &text) const;

private:
    std::string alphabet;
    int32_t table[256];
};

namespace qelt::vexa {

// The four bytes at `offset` as a little-endian IEEE 754 single; 0 when they
// are not all inside `bytes`.
float bytesToFloat(const std::vector<uint8_t> &bytes, std::size_t offset);

// libpq keyword/value connection text with every value quoted by libpq's rules.
std::string BuildPsqlConnectionText(const std::string &user, const std::string &dbName, const std::string &host,
                                    const std::string &port);

class PsqlAssetDataHandler {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    static constexpr std::size_t kEmbeddingSize = 512;
    static constexpr std::size_t kDefaultChunkSize = 100;

    PsqlAssetDataHandler();
    ~PsqlAssetDataHandler();
    PsqlAssetDataHandler(const PsqlAssetDataHandler &) = delete;
    PsqlAssetDataHandler &operator=(const PsqlAssetDataHandler &) = delete;

    bool Init(const std::string &user, const std::string &dbName, const std::string &host, const std::string &port);
    bool CreateTableIfNotExists();

    // Inside a read-write transaction the caller opened on WriteConnection()
    // and commits or aborts itself. After a false result the transaction is
    // unusable. `accepted`, when given, receives the number of records that
    // passed the checks and were written.
    bool BatchInsertFaceDataInTransaction(const nlohmann::json &items, TimePoint storeTime,
                                          pqxx::transaction_base &transaction, std::size_t chunkSize,
                                          std::size_t *accepted = nullptr);
    bool DeleteFaceDataInTransaction(const std::string &userId, const std::string &token,
                                     pqxx::transaction_base &transaction);
    bool ClearExistingDataInTransaction(pqxx::transaction_base &transaction);

    // Each in a committed transaction of its own.
    bool DeleteFaceData(const std::string &userId, const std::string &token);
    bool ClearExistingData();
    bool InsertOrUpdateFaceData(const nlohmann::json &items, TimePoint storeTime, std::size_t *stored = nullptr);
    // One committed transaction per chunk, falling back to single records
    // for a chunk that fails. `stored`, when given, receives the number of
    // records written (those that passed the checks and were committed).
    bool BatchInsertFaceData(const nlohmann::json &items, TimePoint storeTime, std::size_t *stored = nullptr);
    bool BatchInsertFaceDataChunked(const nlohmann::json &items, TimePoint storeTime, std::size_t chunkSize,
                                    std::size_t *stored = nullptr);

    // Newest last_update_time in whole seconds since the epoch; 0 when empty or on failure.
    int64_t GetLastUpdateTime();
    // Highest committed subject number; 0 when empty or on failure.
    uint32_t GetMaxSubjectId();

    // UTC "YYYY-MM-DD HH:MM:SS.uuuuuu+00".
    static std::string FormatTimestamp(TimePoint timePoint);

    // The connection every write uses; only valid after a successful Init.
    pqxx::connection &WriteConnection() { return *writeConnection; }
    const std::string &TableName() const { return tableName; }

private:
    // One record's statement parameters, or nothing when it is not stored.
    struct Row {
        std::string subjectIdStr;
        std::string token;
        std::string uniqueId;
        std::string userId;
        std::string embed;
    };
    bool ReadRecord(const nlohmann::json &record, Row &row) const;
    bool ConvertEmbedding(const std::string &feature, std::string &embed) const;
    std::size_t ExecuteUpsert(pqxx::transaction_base &transaction, const std::string &values,
                              const std::vector<std::string> &params);

    std::shared_ptr<pqxx::connection> writeConnection;
    std::shared_ptr<pqxx::connection> readConnection;
    std::string tableName;
    Base64Decoder base64Decoder;
    std::mutex readLock;
};

}  // namespace qelt::vexa
