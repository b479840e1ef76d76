// A face store of any size filled by COPY with rows as the daemon's save
// writes them (the face store's own column texts: embedding, pose, blurness,
// verifier scores, landmarks, camera and tracker ids), from a fixed seed, so
// that a benchmark can rebuild the stored embeddings without reading them back.
//
// Layout for `faces` searchable rows: faces / 5 subjects of 5 instances each,
// the first half named ("person-<k>", "known"), the second half unnamed
// ("unknown"), all verified with valid embeddings; then faces / 10 verified
// rows with invalid embeddings, one subject each, half of them named.
#pragma once

#include "pg_bench.h"

#include "qelt/psql/face_psql_manager.h"

#include <libpq-fe.h>
#include <pqxx/pqxx>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vexa_bench {

constexpr int kFillDim = 512;
constexpr int kFillPerSubject = 5;
constexpr int kFillFirstSubject = 1000000;
// The most searchable rows a benchmark can use: the face service bench holds
// every embedding once more for its exact scans (20 GiB at 10M).
constexpr long kFillMaxFaces = 10000000;

struct FillPlan {
    long faces = 100000;  // searchable rows ("known" plus "unknown")
    unsigned seed = 7;

    long Subjects() const { return faces / kFillPerSubject; }
    long KnownSubjects() const { return Subjects() / 2; }
    long InvalidRows() const { return faces / 10; }
    long Rows() const { return Subjects() * kFillPerSubject + InvalidRows(); }
    // The sequence value after the fill: every subject id below it is taken.
    long LastSubjectId() const { return kFillFirstSubject + Subjects() + InvalidRows(); }
};

// The instances of subject k (0 <= k < Subjects()): each subject has its own
// generator, so any subject can be rebuilt alone.
inline std::vector<std::vector<float>> FillSubjectFaces(const FillPlan &plan, long k) {
    RandomEmbeddings<kFillDim> rnd(plan.seed * 1000003u + static_cast<unsigned>(k));
    const std::vector<float> centre = rnd.Unit();
    std::vector<std::vector<float>> faces;
    for (int i = 0; i < kFillPerSubject; ++i) faces.push_back(rnd.Near(centre, 0.8f));
    return faces;
}

inline std::vector<float> FillInvalidFace(const FillPlan &plan, long i) {
    RandomEmbeddings<kFillDim> rnd(plan.seed * 2000003u + static_cast<unsigned>(i));
    return rnd.Unit();
}

// An SQL value as the face store writes it, turned into COPY text: NULL
// becomes \N, a quoted literal loses its quotes (and E'' its doubled
// backslashes), and COPY's own escapes are applied.
inline std::string SqlValueToCopyText(const std::string &sql) {
    if (sql == "NULL") return "\\N";
    std::string plain;
    if (sql.size() >= 2 && sql.front() == '\'' && sql.back() == '\'') {
        for (std::size_t i = 1; i + 1 < sql.size(); ++i) {
            plain += sql[i];
            if (sql[i] == '\'') ++i;  // doubled quote
        }
    } else if (sql.size() >= 3 && sql.compare(0, 2, "E'") == 0 && sql.back() == '\'') {
        for (std::size_t i = 2; i + 1 < sql.size(); ++i) {
            plain += sql[i];
            if (sql[i] == '\'' || sql[i] == '\\') ++i;
        }
    } else {
        plain = sql;
    }
    std::string out;
    out.reserve(plain.size());
    for (char c : plain) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

// One stored instance as a save of the daemon would have made it.
inline qelt::optiva::ObjectIDs FillRecord(long row, int subject, const std::string &name, bool valid,
                                          std::vector<float> embedding) {
    qelt::optiva::ObjectIDs r;
    r.subject_id = subject;
    r.subject_name = name;
    r.is_verified = true;
    r.is_valid_embed = valid;
    r.tid = static_cast<int32_t>(row % 100000);
    r.camera_id = "cam-" + std::to_string(row % 16);
    r.blurness = 40.0f + static_cast<float>(row % 50);
    r.roll = static_cast<float>(row % 11) - 5.0f;
    r.pitch = static_cast<float>(row % 21) - 10.0f;
    r.yaw = static_cast<float>(row % 41) - 20.0f;
    r.verifier_score = {{qelt::optiva::FaceVerifyType::bad_pose, 0.125f},
                        {qelt::optiva::FaceVerifyType::blur_motion, 0.0625f}};
    r.landmarks = {{30.5f, 40.25f}, {60.5f, 40.75f}, {45.0f, 55.5f}, {33.25f, 70.0f}, {58.75f, 70.5f}};
    r.embed = std::move(embedding);
    return r;
}

// The columns every filled row names, in the face store's insert order.
inline const std::vector<std::string> &FillColumns() {
    static const std::vector<std::string> columns = {
        "subject_id", "embed", "subject_name", "is_verified", "is_valid_embed", "tid",  "camera_id",
        "blurness",   "landmarks", "roll",     "pitch",       "yaw",            "verifier_score"};
    return columns;
}

// One COPY text line (with its line feed) for `record`.
inline std::string FillCopyLine(const qelt::vexa::FacePsqlManager &store, const qelt::optiva::ObjectIDs &record) {
    std::vector<std::string> columns, values;
    store.ObjectIDsToQueryStr(record, columns, values);
    std::string line;
    for (const std::string &want : FillColumns()) {
        const auto it = std::find(columns.begin(), columns.end(), want);
        if (&want != &FillColumns().front()) line += '\t';
        line += it == columns.end() ? std::string("\\N") : SqlValueToCopyText(values[it - columns.begin()]);
    }
    return line + "\n";
}

// Appends the plan's rows to the face table of the store at `env` (already
// bootstrapped) over `threads` COPY connections, then moves the subject-id
// sequence past the ids used and analyses the table. Throws on failure.
inline void FillFaceStore(const PgEnv &env, const FillPlan &plan, unsigned threads) {
    const qelt::vexa::FacePsqlManager texts;  // only its row texts
    const long subjectChunks = (plan.Subjects() + 999) / 1000;
    const long invalidChunks = (plan.InvalidRows() + 4999) / 5000;
    std::atomic<long> next{0};
    std::atomic<bool> failed{false};
    std::string error;
    std::mutex errorMutex;  // guards error
    auto worker = [&] {
        PGconn *conn = PQconnectdb(env.Service().c_str());
        try {
            if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error(Trimmed(PQerrorMessage(conn)));
            std::string head = "COPY vx_face_db (";
            for (const auto &c : FillColumns()) head += (&c == &FillColumns().front() ? "" : ", ") + c;
            head += ") FROM STDIN";
            PGresult *r = PQexec(conn, head.c_str());
            const bool copying = PQresultStatus(r) == PGRES_COPY_IN;
            PQclear(r);
            if (!copying) throw std::runtime_error(Trimmed(PQerrorMessage(conn)));
            std::string buffer;
            auto flush = [&] {
                if (PQputCopyData(conn, buffer.data(), static_cast<int>(buffer.size())) != 1)
                    throw std::runtime_error(Trimmed(PQerrorMessage(conn)));
                buffer.clear();
            };
            for (long chunk; !failed && (chunk = next++) < subjectChunks + invalidChunks;) {
                if (chunk < subjectChunks) {
                    const long end = std::min(plan.Subjects(), (chunk + 1) * 1000);
                    for (long k = chunk * 1000; k < end; ++k) {
                        const std::string name = k < plan.KnownSubjects() ? "person-" + std::to_string(k) : "";
                        auto faces = FillSubjectFaces(plan, k);
                        for (int i = 0; i < kFillPerSubject; ++i) {
                            buffer += FillCopyLine(texts, FillRecord(k * kFillPerSubject + i,
                                                                     static_cast<int>(kFillFirstSubject + k), name,
                                                                     true, std::move(faces[i])));
                        }
                        if (buffer.size() > (1 << 20)) flush();
                    }
                } else {
                    const long first = (chunk - subjectChunks) * 5000;
                    const long end = std::min(plan.InvalidRows(), first + 5000);
                    for (long i = first; i < end; ++i) {
                        const std::string name = i < plan.InvalidRows() / 2 ? "invalid-" + std::to_string(i) : "";
                        const long subject = kFillFirstSubject + plan.Subjects() + i;
                        buffer += FillCopyLine(texts, FillRecord(plan.faces + i, static_cast<int>(subject), name,
                                                                 false, FillInvalidFace(plan, i)));
                        if (buffer.size() > (1 << 20)) flush();
                    }
                }
            }
            flush();
            if (PQputCopyEnd(conn, nullptr) != 1) throw std::runtime_error(Trimmed(PQerrorMessage(conn)));
            r = PQgetResult(conn);
            const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
            if (!ok) throw std::runtime_error(Trimmed(PQerrorMessage(conn)));
        } catch (const std::exception &e) {
            failed = true;
            std::lock_guard<std::mutex> lock(errorMutex);
            error = e.what();
        }
        PQfinish(conn);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::max(1u, threads); ++t) pool.emplace_back(worker);
    for (auto &t : pool) t.join();
    if (failed) throw std::runtime_error("fill failed: " + error);
    pqxx::connection c(env.Service());
    pqxx::nontransaction tx(c, "");
    tx.exec("SELECT setval('subject_id_sequence', " + std::to_string(plan.LastSubjectId()) + ")");
    tx.exec("VACUUM ANALYZE vx_face_db");
}

}  // namespace vexa_bench
