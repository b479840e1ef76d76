// The sharded manager: a logical database L is held as shards L1 ... LN;
// new subjects fill the last shard up to 3,000 instances, and every
// operation on L visits the shards in order and merges their answers.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <sys/stat.h>
#include <unistd.h>

#include "qelt/common/logging.h"
#include "qelt/optiva/atomic_file.h"
#include "qelt/optiva/enroll_db_managers.h"
#include "qelt/optiva/search_pool.h"

#include "enroll_index.h"

namespace qelt {
namespace optiva {

namespace {

std::atomic<uint32_t> g_shardedClusterCounter{0};

// Builds the index of every database that has none, on the pool. Each index
// has its own generator seeded alike, so the trees are exactly those of
// builds one after another.
void ConsolidateOnPool(SearchPool &pool, const std::vector<EnrollDB *> &dbs) {
    std::vector<EnrollDB *> waiting;
    for (EnrollDB *db : dbs) {
        if (!db->IsConsolidated()) {
            waiting.push_back(db);
        }
    }
    pool.ParallelFor(waiting.size(), [&waiting](std::size_t i) { waiting[i]->Consolidate(); });
}

using ShardList = std::vector<std::pair<std::string, EnrollDB *>>;

// The position of the shard holding `subjectId`, or shards.size().
std::size_t OwnerOf(const ShardList &shards, uint32_t subjectId) {
    const auto owner = std::find_if(shards.begin(), shards.end(), [subjectId](const ShardList::value_type &shard) {
        return shard.second->HasSubjectId(subjectId);
    });
    return static_cast<std::size_t>(owner - shards.begin());
}

// Puts a batch into the shards: records of subjects a shard holds go to that
// shard, the rest fill the last one and then new ones. `current` gives shard
// i as it stands, `writable` the one to change (the same, or a copy),
// `openShard` a new empty shard after the last, `reserve` makes room in a
// shard (ReserveInstances) and `insert` puts record k of `faces` into it
// (InsertIDs). Indexes are left to the caller.
using InsertOne = std::function<void(EnrollDB &, std::size_t)>;
using ReserveRoom = std::function<void(EnrollDB &, uint32_t)>;
void PlaceFaces(const ShardList &shards, const EnrollDBManagerSDK::ObjectList &faces,
                const std::function<const EnrollDB &(std::size_t)> &current,
                const std::function<EnrollDB &(std::size_t)> &writable,
                const std::function<EnrollDB &()> &openShard, const ReserveRoom &reserve, const InsertOne &insert) {
    constexpr uint32_t kShardCapacity = EnrollDBManager::kShardCapacity;
    constexpr uint32_t kShardOverflow = EnrollDBManager::kShardOverflow;
    // Room for what a shard is about to receive, made before it gives up its
    // index, so that the batch does not grow the storage step by step.
    // A shard may already be open from the records of its own subjects.
    const auto prepare = [&reserve](EnrollDB &db, std::size_t incoming) {
        reserve(db, db.GetInstanceCount() + static_cast<uint32_t>(incoming));
        db.UnConsolidate();
    };
    // Every insert follows a prepare of the same shard.
    const auto subjectOf = [&faces](std::size_t k) { return static_cast<uint32_t>(faces[k]->subject_id); };
    // Records of subjects a shard already holds go to that shard. Both lists
    // hold positions in `faces`.
    std::vector<std::size_t> pending;
    std::vector<std::pair<std::size_t, std::size_t>> owned;
    std::map<std::size_t, std::size_t> incoming;
    for (std::size_t k = 0; k < faces.size(); ++k) {
        if (!faces[k]) {
            continue;
        }
        const std::size_t i = OwnerOf(shards, subjectOf(k));
        if (i < shards.size()) {
            owned.emplace_back(i, k);
            ++incoming[i];
        } else {
            pending.push_back(k);
        }
    }
    for (const auto &entry : incoming) {
        prepare(writable(entry.first), entry.second);
    }
    for (const auto &entry : owned) {
        insert(writable(entry.first), entry.second);
    }
    if (pending.empty()) {
        return;
    }

    const std::size_t lastIndex = shards.size() - 1;
    const std::string &lastName = shards.back().first;
    const uint32_t filled = current(lastIndex).GetInstanceCount();
    VX_LOG_DEBUG("Current shard {} -> {} instances", lastName, filled);
    if (filled + pending.size() < kShardCapacity) {
        EnrollDB &last = writable(lastIndex);
        prepare(last, pending.size());
        for (const std::size_t k : pending) {
            insert(last, k);
        }
        return;
    }

    // Fill the last shard, let a subject that straddles the boundary finish
    // there (up to 39 more), then open new shards for the rest.
    const auto overflowInto = [&](EnrollDB &db, std::size_t &position) {
        for (uint32_t extra = 0;
             extra < kShardOverflow && position < pending.size() && db.HasSubjectId(subjectOf(pending[position]));
             ++extra) {
            insert(db, pending[position++]);
        }
    };
    std::size_t position = 0;
    if (filled < kShardCapacity) {
        EnrollDB &last = writable(lastIndex);
        const std::size_t room = kShardCapacity - filled;
        prepare(last, std::min<std::size_t>(pending.size(), room + kShardOverflow));
        for (; position < room && position < pending.size(); ++position) {
            insert(last, pending[position]);
        }
        overflowInto(last, position);
    }
    VX_LOG_DEBUG("Inserted {} instances to {}", position, lastName);

    while (position < pending.size()) {
        EnrollDB &shard = openShard();
        prepare(shard, std::min<std::size_t>(pending.size() - position, kShardCapacity + kShardOverflow));
        while (position < pending.size()) {
            insert(shard, pending[position++]);
            if (shard.GetInstanceCount() == kShardCapacity) {
                overflowInto(shard, position);
                break;
            }
        }
    }
}

// Copies, on the pool, the held shards a batch is sure to write to: those
// holding a subject of the batch, and the last one when records of new
// subjects will go there (its count after the owned records is below the
// capacity, so PlaceFaces writes to it whatever else happens). One after
// another on the request's thread the copies took as long as the index
// builds; PlaceFaces still copies any other shard it writes to itself.
void CopyWrittenShards(SearchPool &pool, const ShardList &shards, const EnrollDBManagerSDK::ObjectList &faces,
                       bool uniqueIdMaps, std::vector<std::unique_ptr<EnrollDB>> &copies) {
    std::vector<std::size_t> incoming(shards.size(), 0);
    std::size_t pending = 0;
    for (const auto &face : faces) {
        if (!face) {
            continue;
        }
        const std::size_t i = OwnerOf(shards, static_cast<uint32_t>(face->subject_id));
        if (i < shards.size()) {
            ++incoming[i];
        } else {
            ++pending;
        }
    }
    // The room is what PlaceFaces' first prepare of the shard asks for, so
    // that its own call changes nothing: the maps' buckets, and with them
    // their order, end as they always did.
    std::vector<std::size_t> written;
    for (std::size_t i = 0; i < shards.size(); ++i) {
        const uint64_t filled = shards[i].second->GetInstanceCount() + static_cast<uint64_t>(incoming[i]);
        const bool lastTakesNew = i + 1 == shards.size() && pending > 0 && filled < EnrollDBManager::kShardCapacity;
        if (incoming[i] == 0 && lastTakesNew) {
            incoming[i] = std::min<std::size_t>(
                pending, EnrollDBManager::kShardCapacity - filled + EnrollDBManager::kShardOverflow);
        }
        if (incoming[i] > 0 || lastTakesNew) {
            written.push_back(i);
        }
    }
    pool.ParallelFor(written.size(), [&](std::size_t w) {
        const std::size_t i = written[w];
        const uint32_t count = shards[i].second->GetInstanceCount() + static_cast<uint32_t>(incoming[i]);
        auto copy = shards[i].second->CopyUnConsolidated(count);
        copy->ReserveInstances(count, uniqueIdMaps);
        copies[i] = std::move(copy);
    });
}

// What a new shard's directory held before its empty files were written
// there, so that a batch never committed leaves the disk as it found it.
class ShardFilesBefore {
public:
    explicit ShardFilesBefore(std::string dir) : directory(std::move(dir)) {
        struct stat st {};
        existed = ::stat(directory.c_str(), &st) == 0;
        if (!existed) {
            return;
        }
        for (const std::string *file : {&s_EnrollDBIndexFile, &s_EnrollDBMetaFile}) {
            std::ifstream in(directory + "/" + *file, std::ios::binary);
            if (in) {
                std::ostringstream content;
                content << in.rdbuf();
                files.emplace_back(*file, content.str());
            } else {
                files.emplace_back(*file, std::nullopt);
            }
        }
    }

    void Restore() const {
        if (!existed) {
            if (RemoveDirectoryTree(directory) != 0) {
                VX_LOG_ERROR("Failed to remove {} of an insert not applied: {}", directory, std::strerror(errno));
            }
            return;
        }
        for (const auto &file : files) {
            const std::string path = directory + "/" + file.first;
            const std::optional<std::string> &content = file.second;
            if (!content) {
                if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                    VX_LOG_ERROR("Failed to remove {} of an insert not applied: {}", path, std::strerror(errno));
                }
                continue;
            }
            const auto write = [&content](int fd, std::string &why) {
                return WriteAll(fd, content->data(), content->size(), why);
            };
            std::string reason;
            if (!WriteFileAtomically(path, write, reason)) {
                VX_LOG_ERROR("Failed to restore {} after an insert not applied: {}", path, reason);
            }
        }
    }

private:
    std::string directory;
    bool existed = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> files;
};

// The changed shards of a prepared batch, held aside until its commit.
struct ShardedInsert : PreparedInsert {
    // The files of the new shards go if the batch is never applied (a
    // commit hands them to the shards).
    ~ShardedInsert() override {
        for (auto it = added.rbegin(); it != added.rend(); ++it) {
            if (it->files_before) {
                it->files_before->Restore();
            }
        }
    }

    struct Entry {
        std::string held_name;
        std::string directory;  // for a new shard only
        std::unique_ptr<EnrollDB> db;
        std::optional<ShardFilesBefore> files_before;  // for a new shard only
    };
    std::string name;
    uint32_t shard_count = 0;    // when prepared
    std::vector<Entry> replaced;  // copies of held shards, with the batch in
    std::vector<Entry> added;     // shards N + 1, N + 2, ... in order
    // What the unique ids change, done at the commit in the order of the
    // inserts: room in their maps (count > 0), or a record's binding.
    struct Unbound {
        EnrollDB *db;  // a copy or new shard above
        uint32_t count;
        uint32_t instance_id;
        bool verified;
        std::shared_ptr<ObjectIDs> face;
    };
    std::vector<Unbound> unbound;
    bool ready = false;
};

// The shards a batch would grow, read for BuildAhead: each one's rows with
// the batch's records of its subjects after them.
struct ShardsAhead : AheadBuild {
    struct Shard {
        std::string held_name;
        uint32_t trees;
        std::vector<float, BufferAllocator<float>> rows;
    };
    std::vector<Shard> shards;
};

}  // namespace

EnrollDBManager::EnrollDBManager() : search_pool(&SearchPool::Shared()) {}

EnrollDBManager::~EnrollDBManager() { DeleteAllDB(); }

std::string EnrollDBManager::ShardName(const std::string &name, uint32_t shard) {
    return name + std::to_string(shard);
}

uint32_t EnrollDBManager::GetShardCount(const std::string &name) const {
    std::lock_guard<std::mutex> lock(shard_counts_lock);
    return shard_counts.try_emplace(name, 0).first->second;
}

uint32_t EnrollDBManager::AddShardCount(const std::string &name) {
    std::lock_guard<std::mutex> lock(shard_counts_lock);
    return ++shard_counts[name];
}

std::vector<EnrollDBManager::Shard> EnrollDBManager::Shards(const std::string &name) const {
    std::vector<Shard> shards;
    const uint32_t count = GetShardCount(name);
    if (count == 0 || Held(ShardName(name, count)) == nullptr) {
        return shards;
    }
    for (uint32_t i = 1; i <= count; ++i) {
        std::string shardName = ShardName(name, i);
        if (EnrollDB *db = Held(shardName)) {
            shards.emplace_back(std::move(shardName), db);
        }
    }
    return shards;
}

std::string EnrollDBManager::AddShard(const std::string &name) {
    std::string shardName = ShardName(name, AddShardCount(name));
    RegisterDB(shardName, root_dir + "/" + shardName);
    return shardName;
}

// ---------------------------------------------------------------- lifecycle

bool EnrollDBManager::DeleteAllDB() {
    // Forgets every database; the shard directories stay on disk.
    for (auto &entry : held_dbs) {
        entry.second->Reset();
    }
    held_dbs.clear();
    std::lock_guard<std::mutex> lock(shard_counts_lock);
    shard_counts.clear();
    return true;
}

bool EnrollDBManager::ReleaseDB(const std::string &name) {
    const uint32_t count = GetShardCount(name);
    for (uint32_t i = 1; i <= count; ++i) {
        const std::string shardName = ShardName(name, i);
        if (EnrollDB *db = Held(shardName)) {
            db->Reset();
            VX_LOG_DEBUG("Release DB : {}", shardName);
        }
    }
    return true;
}

bool EnrollDBManager::HasDB(const std::string &name) {
    std::lock_guard<std::mutex> lock(shard_counts_lock);
    return shard_counts.count(name) != 0;
}

bool EnrollDBManager::CreateDB(const std::string &name) {
    if (!CanCreate(name)) {
        return false;
    }
    // Every call adds an empty shard N + 1; the shards already there and
    // their files stay as they are.
    const std::string shardName = ShardName(name, AddShardCount(name));
    return RegisterDB(shardName, root_dir + "/" + shardName);
}

bool EnrollDBManager::LoadOrCreateDB(const std::string &name, std::string &reason) {
    if (!CanCreate(name)) {
        reason = "the name cannot be a database directory";
        return false;
    }
    const std::string shardName = ShardName(name, 1);
    // HasDB first: a refused name must not be entered, as a lookup enters it.
    if ((HasDB(name) && GetShardCount(name) != 0) || HasEnrollDB(shardName)) {
        reason = "the database is held already";
        return false;
    }
    if (!LoadOrRegister(shardName, root_dir + "/" + shardName, reason)) {
        return false;
    }
    AddShardCount(name);
    return true;
}

bool EnrollDBManager::UpdateDB(const std::string &name) {
    const uint32_t count = GetShardCount(name);
    if (count == 0) {
        return false;
    }
    bool ok = true;
    for (uint32_t i = 1; i <= count; ++i) {
        EnrollDB *db = Held(ShardName(name, i));
        if (db == nullptr) {
            return false;
        }
        ok = db->Update() && ok;
    }
    return ok;
}

std::string EnrollDBManager::WriteError(const std::string &name) {
    const uint32_t count = GetShardCount(name);
    for (uint32_t i = 1; i <= count; ++i) {
        const EnrollDB *db = Held(ShardName(name, i));
        if (db != nullptr && !db->LastSaveError().empty()) {
            return db->LastSaveError();
        }
    }
    return "";
}

bool EnrollDBManager::ReloadDB(const std::string &name) {
    const uint32_t count = GetShardCount(name);
    if (count == 0) {
        return false;
    }
    // Every shard is read and checked before any is replaced: a logical
    // database is reloaded as a whole or not at all.
    std::vector<std::pair<EnrollDB *, EnrollDB::StagedFiles>> staged;
    staged.reserve(count);
    for (uint32_t i = 1; i <= count; ++i) {
        const std::string shardName = ShardName(name, i);
        EnrollDB *db = Held(shardName);
        const auto path = registered_paths.find(shardName);
        if (db == nullptr || path == registered_paths.end()) {
            return false;
        }
        EnrollDB::StagedFiles files;
        if (!db->StageDB(path->second, files)) {
            VX_LOG_ERROR("Reload of {} failed at {}; no shard was replaced", name, shardName);
            return false;
        }
        staged.emplace_back(db, std::move(files));
    }
    for (auto &entry : staged) {
        entry.first->CommitStaged(std::move(entry.second));
    }
    return true;
}

bool EnrollDBManager::DeleteDB(const std::string &name) {
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(shard_counts_lock);
        const auto it = shard_counts.find(name);
        if (it != shard_counts.end()) {
            count = it->second;
            shard_counts.erase(it);
        }
    }
    // True when every shard 1 ... N was held, so also for a name without any.
    bool all = true;
    for (uint32_t i = 1; i <= count; ++i) {
        all = DeleteHeld(ShardName(name, i)) && all;
    }
    return all;
}

bool EnrollDBManager::ForgetDB(const std::string &name) {
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(shard_counts_lock);
        const auto it = shard_counts.find(name);
        if (it == shard_counts.end()) {
            return false;
        }
        count = it->second;
        shard_counts.erase(it);
    }
    bool any = false;
    for (uint32_t i = 1; i <= count; ++i) {
        any = ForgetHeld(ShardName(name, i)) || any;
    }
    return any;
}

bool EnrollDBManager::ClusterUnregistered(const std::string &heldName) {
    return ClusterUnregisteredWith(heldName, g_shardedClusterCounter);
}

// ------------------------------------------------------------------ subjects

bool EnrollDBManager::AssignSubjectNames(const std::string &name,
                                         const std::unordered_map<std::string, std::string> &renames,
                                         SubjectMap &renamed) {
    const auto shards = Shards(name);
    if (shards.empty()) {
        return false;
    }
    renamed.clear();
    bool any = false;
    std::vector<std::pair<EnrollDB *, uint32_t>> done;
    for (const auto &rename : renames) {
        // The subject may be spread over several shards: it is renamed in all
        // of them, so that every shard names it alike. The new name may be
        // another subject's too (two clusters of one person).
        for (const auto &shard : shards) {
            if (shard.second->HasSubject(rename.first) && shard.second->RenameSubject(rename.first, rename.second)) {
                done.emplace_back(shard.second, shard.second->GetSubjectId(rename.second));
                any = true;
            }
        }
    }
    for (const auto &entry : done) {
        renamed[entry.second] = entry.first->GetSubjectInfo(entry.second, false);
    }
    return any;
}

bool EnrollDBManager::GetAllSubjects(const std::string &name, SubjectMap &subjects, bool withInstances) {
    const auto shards = Shards(name);
    if (shards.empty()) {
        return false;
    }
    subjects.clear();
    for (const auto &shard : shards) {
        for (uint32_t subjectId : shard.second->GetSubjectIds()) {
            subjects[subjectId] = shard.second->GetSubjectInfo(subjectId, withInstances);
        }
    }
    return true;
}

// True whenever the database is held, found or not; the map tells.
bool EnrollDBManager::GetSubjectById(const std::string &name, int subjectId, SubjectMap &subjects) {
    const auto id = static_cast<uint32_t>(subjectId);
    const auto shards = Shards(name);
    for (const auto &shard : shards) {
        if (shard.second->HasSubjectId(id)) {
            subjects[id] = shard.second->GetSubjectInfo(id, true);
        }
    }
    return !shards.empty();
}

bool EnrollDBManager::GetSubjectByName(const std::string &name, const std::string &subjectName,
                                       SubjectMap &subjects) {
    const auto shards = Shards(name);
    for (const auto &shard : shards) {
        if (shard.second->HasSubject(subjectName)) {
            const uint32_t id = shard.second->GetSubjectId(subjectName);
            subjects[id] = shard.second->GetSubjectInfo(id, true);
        }
    }
    return !shards.empty();
}

bool EnrollDBManager::GetDBStatus(const std::string &name, EnrollDBStatus &status) {
    status = EnrollDBStatus{};
    const uint32_t count = GetShardCount(name);
    for (uint32_t i = 1; i <= count; ++i) {
        const EnrollDB *db = Held(ShardName(name, i));
        if (db == nullptr) {
            continue;
        }
        const EnrollDBStatus shard = db->GetStatus();
        status.num_subject += shard.num_subject;
        status.num_instance += shard.num_instance;
        status.num_ignored_subject += shard.num_ignored_subject;
        status.num_ignored_instance += shard.num_ignored_instance;
        status.num_embedding += shard.num_embedding;
        status.num_empty_subject += shard.num_empty_subject;
        status.num_similar_subject += shard.num_similar_subject;
    }
    return true;
}

bool EnrollDBManager::HasSubject(const std::string &name, const std::string &subjectName) {
    const auto shards = Shards(name);
    return std::any_of(shards.begin(), shards.end(),
                       [&](const Shard &shard) { return shard.second->HasSubject(subjectName); });
}

bool EnrollDBManager::HasSubjectId(const std::string &name, const int &subjectId) {
    const auto shards = Shards(name);
    return std::any_of(shards.begin(), shards.end(), [&](const Shard &shard) {
        return shard.second->HasSubjectId(static_cast<uint32_t>(subjectId));
    });
}

std::string EnrollDBManager::GetSubjectName(const std::string &name, int subjectId) {
    const auto id = static_cast<uint32_t>(subjectId);
    const uint32_t count = GetShardCount(name);
    for (uint32_t i = 1; i <= count; ++i) {
        const EnrollDB *db = Held(ShardName(name, i));
        if (db != nullptr && db->HasSubjectId(id)) {
            return db->GetSubjectName(id);
        }
    }
    return "";
}

int EnrollDBManager::GetSubjectId(const std::string &name, const std::string &subjectName) {
    for (const auto &shard : Shards(name)) {
        if (shard.second->HasSubject(subjectName)) {
            return static_cast<int>(shard.second->GetSubjectId(subjectName));
        }
    }
    return 0;
}

// ----------------------------------------------------------------- instances

bool EnrollDBManager::InsertObjectIDs(const std::string &name, const ObjectList &faces) {
    return InsertInPlace(name, faces, nullptr);
}

bool EnrollDBManager::InsertAndReleaseObjectIDs(const std::string &name, ObjectList &faces) {
    const bool inserted = InsertInPlace(name, faces, &faces);
    ObjectList().swap(faces);
    return inserted;
}

bool EnrollDBManager::InsertInPlace(const std::string &name, const ObjectList &faces, ObjectList *release) {
    const auto shards = Shards(name);
    if (shards.empty()) {
        return false;
    }
    const auto inPlace = [&shards](std::size_t i) -> EnrollDB & { return *shards[i].second; };
    PlaceFaces(
        shards, faces, inPlace, inPlace,
        [this, &name]() -> EnrollDB & {
            const std::string shardName = AddShard(name);
            VX_LOG_DEBUG("Expanding shards - {}", shardName);
            return *Held(shardName);
        },
        [](EnrollDB &db, uint32_t count) { db.ReserveInstances(count); },
        [&faces, release](EnrollDB &db, std::size_t k) {
            db.InsertIDs(*faces[k]);
            if (release != nullptr) {
                (*release)[k].reset();
            }
        });
    // Every shard changed here is consolidated at the end, all at once.
    std::vector<EnrollDB *> all;
    for (const auto &shard : Shards(name)) {
        all.push_back(shard.second);
    }
    ConsolidateOnPool(*search_pool, all);
    return true;
}

namespace {

// Fills an empty sharded database from batches as they arrive, placing the
// records exactly as PlaceFaces places them as one list: a shard takes
// 3,000 records (the first shard by position, the others by count), then up
// to 39 more of the subject straddling its end, and its room is what is left
// of the list, at most 3,039. So a shard is placed once that much is known
// (the records it takes and the one after them, or the end of the list).
// Each full shard is built on the pool, on a thread of its own, while later
// batches arrive: its index holds the embeddings from then on, with the
// trees a build at the end would give.
class ShardFill : public StreamedInsert {
public:
    ShardFill(SearchPool &pool, EnrollDB &first, std::function<EnrollDB &()> openShard,
              std::function<std::vector<EnrollDB *>()> allShards)
        : pool(pool), first(&first), openShard(std::move(openShard)), allShards(std::move(allShards)),
          builder([this] { Build(); }) {}

    ~ShardFill() override { StopBuilder(); }

    void Add(EnrollDBManagerSDK::ObjectList &batch) override {
        for (auto &face : batch) {
            if (face) {
                waiting.push_back(std::move(face));
            }
        }
        batch.clear();
        Place(false);
    }

    bool Finish() override {
        Place(true);
        StopBuilder();
        if (failure) {
            std::rethrow_exception(failure);
        }
        ConsolidateOnPool(pool, allShards());
        return true;
    }

private:
    static constexpr uint32_t kCapacity = EnrollDBManager::kShardCapacity;
    static constexpr uint32_t kRoom = EnrollDBManager::kShardCapacity + EnrollDBManager::kShardOverflow;

    void Place(bool ended) {
        for (;;) {
            if (shard == nullptr) {
                if (waiting.empty()) {
                    return;
                }
                shard = first != nullptr ? first : &openShard();
                byPosition = first != nullptr;
                first = nullptr;
                reserved = false;
                filling = true;
                taken = 0;
                extra = 0;
            }
            if (!reserved) {
                if (waiting.size() < kRoom && !ended) {
                    return;
                }
                const auto room = static_cast<uint32_t>(std::min<std::size_t>(waiting.size(), kRoom));
                shard->ReserveInstances(shard->GetInstanceCount() + room);
                shard->UnConsolidate();
                reserved = true;
            }
            while (filling && !waiting.empty()) {
                TakeNext();
                ++taken;
                filling = byPosition ? taken < kCapacity : shard->GetInstanceCount() < kCapacity;
            }
            if (filling && !ended) {
                return;
            }
            if (!filling) {
                while (extra < EnrollDBManager::kShardOverflow && !waiting.empty() &&
                       shard->HasSubjectId(static_cast<uint32_t>(waiting.front()->subject_id))) {
                    TakeNext();
                    ++extra;
                }
                if (extra < EnrollDBManager::kShardOverflow && waiting.empty() && !ended) {
                    return;  // the next record decides
                }
            }
            Full(*shard);
            shard = nullptr;
        }
    }

    void TakeNext() {
        shard->InsertIDs(*waiting.front());
        waiting.pop_front();
    }

    void Full(EnrollDB &db) {
        const std::lock_guard<std::mutex> lock(mutex);
        full.push_back(&db);
        ready.notify_one();
    }

    void Build() {
        for (;;) {
            std::vector<EnrollDB *> batch;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [this] { return closing || !full.empty(); });
                if (full.empty()) {
                    return;
                }
                batch.swap(full);
            }
            try {
                ConsolidateOnPool(pool, batch);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(mutex);
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
    }

    void StopBuilder() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            closing = true;
        }
        ready.notify_one();
        if (builder.joinable()) {
            builder.join();
        }
    }

    SearchPool &pool;
    EnrollDB *first;  // the shard the list starts in, until it is opened
    std::function<EnrollDB &()> openShard;
    std::function<std::vector<EnrollDB *>()> allShards;
    std::deque<std::shared_ptr<ObjectIDs>> waiting;
    EnrollDB *shard = nullptr;  // the one being filled
    bool byPosition = false;
    bool reserved = false;
    bool filling = false;
    uint32_t taken = 0;
    uint32_t extra = 0;

    std::mutex mutex;  // guards full, closing and failure
    std::condition_variable ready;
    std::vector<EnrollDB *> full;
    bool closing = false;
    std::exception_ptr failure;
    std::thread builder;  // last: it uses everything above
};

}  // namespace

// Only a database holding nothing (as CreateDB leaves it) is filled as the
// batches arrive: records of subjects it already held would go to their
// shards ahead of the rest.
std::unique_ptr<StreamedInsert> EnrollDBManager::BeginStreamedInsert(const std::string &name) {
    const auto shards = Shards(name);
    const bool empty = !shards.empty() && std::all_of(shards.begin(), shards.end(), [](const Shard &shard) {
        return shard.second->GetInstanceCount() == 0 && shard.second->GetSubjectCount() == 0;
    });
    if (!empty) {
        return EnrollDBManagerSDK::BeginStreamedInsert(name);
    }
    return std::make_unique<ShardFill>(
        *search_pool, *shards.back().second,
        [this, name]() -> EnrollDB & {
            const std::string shardName = AddShard(name);
            VX_LOG_DEBUG("Expanding shards - {}", shardName);
            return *Held(shardName);
        },
        [this, name] {
            std::vector<EnrollDB *> all;
            for (const auto &shard : Shards(name)) {
                all.push_back(shard.second);
            }
            return all;
        });
}

std::unique_ptr<PreparedInsert> EnrollDBManager::PrepareInsertObjectIDs(const std::string &name,
                                                                        const ObjectList &faces,
                                                                        bool uniqueIdsAtCommit) {
    auto prepared = std::make_unique<ShardedInsert>();
    prepared->name = name;
    prepared->shard_count = GetShardCount(name);
    const auto shards = Shards(name);
    if (shards.empty()) {
        return prepared;  // its commit fails, as InsertObjectIDs would
    }
    // A shard is copied when the batch first writes to it; until then the
    // held one is read, and it is never changed.
    std::vector<std::unique_ptr<EnrollDB>> copies(shards.size());
    bool unbindable = false;
    CopyWrittenShards(*search_pool, shards, faces, !uniqueIdsAtCommit, copies);
    const auto current = [&](std::size_t i) -> const EnrollDB & {
        return copies[i] ? *copies[i] : *shards[i].second;
    };
    const auto writable = [&](std::size_t i) -> EnrollDB & {
        if (!copies[i]) {
            copies[i] = shards[i].second->CopyUnConsolidated();
        }
        return *copies[i];
    };
    PlaceFaces(shards, faces, current, writable, [&]() -> EnrollDB & {
        const uint32_t number = prepared->shard_count + static_cast<uint32_t>(prepared->added.size()) + 1;
        ShardedInsert::Entry entry{ShardName(name, number), "", std::make_unique<EnrollDB>(), std::nullopt};
        entry.directory = root_dir + "/" + entry.held_name;
        VX_LOG_DEBUG("Expanding shards - {}", entry.held_name);
        entry.files_before.emplace(entry.directory);
        ExportNewDB(*entry.db, entry.directory);
        prepared->added.push_back(std::move(entry));
        return *prepared->added.back().db;
    }, [&](EnrollDB &db, uint32_t count) {
        db.ReserveInstances(count, !uniqueIdsAtCommit);
        if (uniqueIdsAtCommit) {
            prepared->unbound.push_back({&db, count, 0, false, nullptr});
        }
    }, [&](EnrollDB &db, std::size_t k) {
        const std::shared_ptr<ObjectIDs> &face = faces[k];
        if (!uniqueIdsAtCommit) {
            db.InsertIDs(*face);
            return;
        }
        uint32_t instance = 0;
        if (face->subject_id == -1) {
            unbindable = true;  // its subject comes with its unique id
        } else if (db.InsertIDsUnbound(*face, instance)) {
            prepared->unbound.push_back({&db, 0, instance, face->is_verified, face});
        }
    });
    if (unbindable) {
        VX_LOG_ERROR("Insert into {} prepared with a record without a subject id; nothing will be inserted", name);
        return prepared;
    }
    // InsertObjectIDs consolidates every shard; one still open is built aside too.
    std::vector<Shard> building;
    for (std::size_t i = 0; i < shards.size(); ++i) {
        if (copies[i] || !shards[i].second->IsConsolidated()) {
            building.emplace_back(shards[i].first, &writable(i));
        }
    }
    for (const auto &entry : prepared->added) {
        building.emplace_back(entry.held_name, entry.db.get());
    }
    ConsolidateTakingAhead(building);
    for (std::size_t i = 0; i < shards.size(); ++i) {
        if (copies[i]) {
            prepared->replaced.push_back({shards[i].first, "", std::move(copies[i]), std::nullopt});
        }
    }
    prepared->ready = true;
    return prepared;
}

void EnrollDBManager::ConsolidateTakingAhead(const std::vector<Shard> &dbs) {
    std::vector<Shard> waiting;
    for (const auto &db : dbs) {
        if (!db.second->IsConsolidated()) {
            waiting.push_back(db);
        }
    }
    search_pool->ParallelFor(waiting.size(), [&](std::size_t i) {
        if (!TakeBuiltAhead(waiting[i].first, *waiting[i].second)) {
            waiting[i].second->Consolidate();
        }
    });
}

std::unique_ptr<AheadBuild> EnrollDBManager::PlanBuildAhead(const std::string &name,
                                                            const std::vector<ObjectList> &before,
                                                            const ObjectList &faces) {
    const auto shards = Shards(name);
    if (shards.empty()) {
        return nullptr;
    }
    const std::size_t last = shards.size() - 1;
    // What each shard gains, batch after batch, in PlaceFaces' order: the
    // records of subjects it holds, then, in the last shard, the new ones.
    std::vector<std::vector<const ObjectIDs *>> gained(shards.size());
    std::unordered_map<uint32_t, std::size_t> placedSubjects;  // new subjects an earlier batch placed
    std::set<std::size_t> grown;                               // by `faces`
    bool lastPlanned = true;
    const auto place = [&](const ObjectList &batch, bool own) {
        std::vector<const ObjectIDs *> pending;
        for (const auto &face : batch) {
            if (!face || face->embed.size() != kEmbeddingSize) {
                continue;
            }
            std::size_t owner = shards.size();
            if (face->subject_id >= 0) {
                const auto subject = static_cast<uint32_t>(face->subject_id);
                owner = OwnerOf(shards, subject);
                const auto placed = placedSubjects.find(subject);
                if (owner == shards.size() && placed != placedSubjects.end()) {
                    owner = placed->second;
                }
            }
            if (owner < shards.size()) {
                gained[owner].push_back(face.get());
                if (own) grown.insert(owner);
            } else {
                pending.push_back(face.get());
            }
        }
        if (pending.empty()) {
            return;
        }
        const std::size_t filled = shards[last].second->GetInstanceCount() + gained[last].size();
        if (filled + pending.size() >= kShardCapacity) {
            lastPlanned = false;  // new shards open: too far to guess
            return;
        }
        for (const ObjectIDs *record : pending) {
            gained[last].push_back(record);
            if (record->subject_id >= 0) {
                placedSubjects.emplace(static_cast<uint32_t>(record->subject_id), last);
            }
        }
        if (own) grown.insert(last);
    };
    for (const auto &batch : before) {
        place(batch, false);
    }
    place(faces, true);
    if (!lastPlanned) {
        grown.erase(last);
    }
    if (grown.empty()) {
        return nullptr;
    }
    auto plan = std::make_unique<ShardsAhead>();
    for (const std::size_t i : grown) {
        const EnrollDB &db = *shards[i].second;
        ShardsAhead::Shard shard{shards[i].first, db.GetTreeCount(), {}};
        shard.rows.reserve((static_cast<std::size_t>(db.GetInstanceCount()) + gained[i].size()) * kEmbeddingSize);
        db.AppendRows(shard.rows);
        for (const ObjectIDs *record : gained[i]) {
            shard.rows.insert(shard.rows.end(), record->embed.begin(), record->embed.end());
        }
        plan->shards.push_back(std::move(shard));
    }
    return plan;
}

void EnrollDBManager::BuildAhead(AheadBuild &plan) {
    auto *shards = dynamic_cast<ShardsAhead *>(&plan);
    if (shards == nullptr) {
        return;
    }
    // On a pool of their own: the search pool's workers stay free for the
    // searches, which a build of tens of milliseconds would hold up.
    static SearchPool buildPool(kAheadBuildThreads);
    buildPool.ParallelFor(shards->shards.size(), [&](std::size_t i) {
        auto &shard = shards->shards[i];
        auto index = EnrollDB::BuildIndexOf(shard.rows.data(), shard.rows.size() / kEmbeddingSize, shard.trees);
        decltype(shard.rows)().swap(shard.rows);  // the index holds them now
        if (!index) {
            return;
        }
        std::lock_guard<std::mutex> guard(built_ahead_lock);
        if (built_ahead.size() == kBuiltAheadKept) {
            built_ahead.pop_front();
        }
        built_ahead.push_back({shard.held_name, std::move(index)});
    });
}

std::size_t EnrollDBManager::KeptBuiltAhead() {
    std::lock_guard<std::mutex> guard(built_ahead_lock);
    return built_ahead.size();
}

bool EnrollDBManager::TakeBuiltAhead(const std::string &heldName, EnrollDB &db) {
    std::deque<BuiltAhead> superseded;  // freed after the lock
    std::lock_guard<std::mutex> guard(built_ahead_lock);
    for (std::size_t i = 0; i < built_ahead.size(); ++i) {
        if (built_ahead[i].held_name != heldName || !db.ConsolidateWith(built_ahead[i].index)) {
            continue;
        }
        // Older guesses for the shard were outrun by this one.
        std::deque<BuiltAhead> kept;
        for (std::size_t j = 0; j < built_ahead.size(); ++j) {
            auto &entry = built_ahead[j];
            (j <= i && entry.held_name == heldName ? superseded : kept).push_back(std::move(entry));
        }
        built_ahead.swap(kept);
        return true;
    }
    return false;
}

bool EnrollDBManager::CommitInsertObjectIDs(PreparedInsert &prepared) {
    auto *insert = dynamic_cast<ShardedInsert *>(&prepared);
    if (insert == nullptr || !insert->ready) {
        return false;
    }
    // Nothing may have changed the shards since the prepare; if something
    // did, nothing is applied.
    const bool unchanged =
        GetShardCount(insert->name) == insert->shard_count &&
        std::all_of(insert->replaced.begin(), insert->replaced.end(),
                    [this](const ShardedInsert::Entry &entry) { return Held(entry.held_name) != nullptr; });
    if (!unchanged) {
        VX_LOG_ERROR("Shards of {} changed after the insert was prepared; nothing inserted", insert->name);
        // A shard registered meanwhile under a name this batch would have
        // added keeps its files.
        for (auto &entry : insert->added) {
            if (Held(entry.held_name) != nullptr) {
                entry.files_before.reset();
            }
        }
        return false;
    }
    for (const auto &step : insert->unbound) {
        if (step.face) {
            step.db->BindUniqueId(step.instance_id, step.face->uid, step.verified);
        } else {
            step.db->ReserveUniqueIds(step.count);
        }
    }
    insert->unbound.clear();
    // Swapped, not moved: the replaced shards are freed with `prepared`,
    // after the caller's lock.
    for (auto &entry : insert->replaced) {
        std::swap(held_dbs[entry.held_name], entry.db);
    }
    for (auto &entry : insert->added) {
        std::swap(held_dbs[entry.held_name], entry.db);
        registered_paths[entry.held_name] = entry.directory;
        entry.files_before.reset();  // the files are the shard's now
        AddShardCount(insert->name);
    }
    insert->ready = false;  // a second commit must not apply it again
    return true;
}

bool EnrollDBManager::RemoveObjectIDs(const std::string &name, const ObjectList &faces) {
    const auto shards = Shards(name);
    if (shards.empty()) {
        return false;
    }
    for (const auto &shard : shards) {
        RemoveFaces(*shard.second, shard.first, faces);
    }
    return true;
}

bool EnrollDBManager::QueryObjectIDs(const std::string &name, const std::vector<uint64_t> &uniqueIds,
                                     ObjectList &faces) {
    const auto shards = Shards(name);
    if (shards.empty()) {
        return false;
    }
    faces.clear();
    std::vector<bool> found(uniqueIds.size(), false);
    for (const auto &shard : shards) {
        for (std::size_t i = 0; i < uniqueIds.size(); ++i) {
            if (found[i]) {
                VX_LOG_DEBUG("uid = {} already found", uniqueIds[i]);
            } else if (shard.second->HasUniqueId(uniqueIds[i])) {
                found[i] = true;
                faces.push_back(MakeObjectIDs(*shard.second, shard.second->GetInstanceId(uniqueIds[i])));
            } else {
                VX_LOG_DEBUG("uid = {} not exists in {}", uniqueIds[i], shard.first);
            }
        }
    }
    if (faces.size() != uniqueIds.size()) {
        VX_LOG_DEBUG("Required unique ids are not aligned with queried objects");
    }
    return true;
}

bool EnrollDBManager::GetAllObjectIDs(const std::string &name, ObjectList &faces) {
    const auto shards = Shards(name);
    if (shards.empty()) {
        return false;
    }
    faces.clear();
    for (const auto &shard : shards) {
        const uint32_t count = shard.second->GetInstanceCount();
        for (uint32_t i = 0; i < count; ++i) {
            faces.push_back(MakeObjectIDs(*shard.second, i));
        }
    }
    return true;
}

bool EnrollDBManager::GetAllInstances(const std::string &name, std::vector<InstanceInfo> &instances) {
    const auto shards = Shards(name);
    if (shards.empty()) {
        return false;
    }
    instances.clear();
    for (const auto &shard : shards) {
        const uint32_t count = shard.second->GetInstanceCount();
        for (uint32_t i = 0; i < count; ++i) {
            instances.push_back(shard.second->GetInstanceInfo(i));
        }
    }
    return true;
}

bool EnrollDBManager::GetInstances(const std::string &name, const std::vector<uint64_t> &uniqueIds,
                                   std::vector<InstanceInfo> &instances) {
    const auto shards = Shards(name);
    if (shards.empty()) {
        return false;
    }
    instances.clear();
    for (const auto &shard : shards) {
        for (uint64_t uniqueId : uniqueIds) {
            if (shard.second->HasUniqueId(uniqueId)) {
                instances.push_back(shard.second->GetInstanceInfo(shard.second->GetInstanceId(uniqueId)));
            }
        }
    }
    return true;
}

bool EnrollDBManager::GetUniqueIds(const std::string &name, std::vector<uint64_t> &uniqueIds) {
    const auto shards = Shards(name);
    if (shards.empty()) {
        return false;
    }
    uniqueIds.clear();
    for (const auto &shard : shards) {
        const auto ids = shard.second->GetAllUniqueIds();
        uniqueIds.insert(uniqueIds.end(), ids.begin(), ids.end());
    }
    return true;
}

bool EnrollDBManager::GetUnassignedInstanceIds(const std::string &name, std::vector<uint64_t> &ids) {
    const auto shards = Shards(name);
    if (shards.empty()) {
        return false;
    }
    ids.clear();
    for (const auto &shard : shards) {
        const auto uniqueIds = shard.second->GetUniqueIds(shard.second->GetUnassignedInstanceIds());
        ids.insert(ids.end(), uniqueIds.begin(), uniqueIds.end());
    }
    return true;
}

// ------------------------------------------------------------------ searches

bool EnrollDBManager::SearchBySimilarity(const std::string &name, const std::shared_ptr<ObjectIDs> &query,
                                         std::vector<SubjectInfo> &subjects, int topCount) {
    const auto shards = Shards(name);
    if (shards.empty() || !QueryHasEmbedding(query)) {
        return false;
    }
    subjects.clear();
    for (const auto &shard : shards) {
        AppendSubjectsBySimilarity(*shard.second, query, topCount, subjects);
    }
    return true;
}

bool EnrollDBManager::SearchBySubject(const std::string &name, const std::shared_ptr<ObjectIDs> &query, int topCount,
                                      std::vector<RetrievedSubjectInfo> &hits, float threshold) {
    const auto shards = Shards(name);
    if (shards.empty() || !QueryHasEmbedding(query)) {
        return false;
    }
    const uint32_t k = topCount > 0 ? static_cast<uint32_t>(topCount) : 0u;
    // Every shard is searched apart, then the answers are taken in shard
    // order: the first shard with the best top similarity wins, and a failed
    // shard ends the search, as if they had been searched one by one.
    std::vector<std::vector<RetrievedSubjectInfo>> found(shards.size());
    std::unique_ptr<bool[]> ok(new bool[shards.size()]());
    search_pool->ParallelFor(shards.size(), [&](std::size_t i) {
        ok[i] = shards[i].second->SearchSubjects(query, k, found[i], threshold);
    });
    float best = 0.0f;
    for (std::size_t i = 0; i < shards.size(); ++i) {
        if (!ok[i]) {
            return false;
        }
        VX_LOG_DEBUG("Found {} subjects in {}", found[i].size(), shards[i].first);
        if (!found[i].empty() && found[i].front().top_similarity > best) {
            best = found[i].front().top_similarity;
            hits = std::move(found[i]);
        }
    }
    for (const auto &hit : hits) {
        VX_LOG_DEBUG("retrieval = {}", ToString(hit));
    }
    return true;
}

float EnrollDBManager::GetSimilarity(const std::string &name, uint64_t uniqueId1, uint64_t uniqueId2) {
    VX_LOG_INFO("Getting similarity for unique ids {} and {}", uniqueId1, uniqueId2);
    const auto shards = Shards(name);
    float similarity = -1.0f;
    std::vector<std::vector<float>> embeddings;
    for (const auto &shard : shards) {
        EnrollDB &db = *shard.second;
        const bool has1 = db.HasUniqueId(uniqueId1);
        const bool has2 = db.HasUniqueId(uniqueId2);
        if (has1 && has2) {
            VX_LOG_DEBUG("Both unique ids {}, {} exist in {}", uniqueId1, uniqueId2, shard.first);
            similarity = db.GetSimilarity(db.GetInstanceId(uniqueId1), db.GetInstanceId(uniqueId2), 1.0f);
            break;
        }
        if (has1 || has2) {
            const uint64_t uniqueId = has1 ? uniqueId1 : uniqueId2;
            VX_LOG_DEBUG("Unique id {} exists in {}", uniqueId, shard.first);
            embeddings.emplace_back();
            db.GetEmbedding(db.GetInstanceId(uniqueId), embeddings.back());
        }
        if (embeddings.size() == 2) {
            VX_LOG_INFO("Found 2 embeddings in {}", name);
            break;
        }
    }
    if (similarity == -1.0f && embeddings.size() == 2) {
        VX_LOG_INFO("Calculating similarity for 2 embeddings in {}", name);
        VX_LOG_INFO("Using std::inner_product for similarity calculation");
        similarity = 1.0f + ComputeDotProduct(embeddings[0].data(), embeddings[1].data(),
                                              std::min(embeddings[0].size(), embeddings[1].size()));
        VX_LOG_INFO("Similarity: {}", similarity);
    }
    return similarity;
}

bool EnrollDBManager::GetCenterEmbeddings(const std::string &name, const std::vector<int> &subjectIds,
                                          std::vector<std::vector<float>> &centres, std::vector<float> &variances) {
    const auto shards = Shards(name);
    if (shards.empty()) {
        return false;
    }
    centres.assign(subjectIds.size(), std::vector<float>(kEmbeddingSize, 0.0f));
    variances.assign(subjectIds.size(), 0.0f);
    std::map<uint32_t, uint32_t> shardsHolding;
    std::map<uint32_t, std::vector<std::vector<float>>> embeddings;
    for (const auto &shard : shards) {
        const EnrollDB &db = *shard.second;
        for (std::size_t i = 0; i < subjectIds.size(); ++i) {
            const auto id = static_cast<uint32_t>(subjectIds[i]);
            if (!db.HasSubjectId(id)) {
                continue;
            }
            ++shardsHolding[id];
            const std::vector<float> centre = db.GetCenterEmbedding(id);
            const auto instanceIds = db.GetSubjectInstanceIds(id);
            auto &list = embeddings[id];
            for (uint32_t instanceId : instanceIds) {
                list.emplace_back();
                db.GetEmbedding(instanceId, list.back());
            }
            const auto weight = static_cast<float>(instanceIds.size());
            for (uint32_t z = 0; z < kEmbeddingSize; ++z) {
                centres[i][z] += centre[z] * weight;
            }
        }
    }
    for (const auto &entry : shardsHolding) {
        if (entry.second > 1) {
            VX_LOG_WARN("Subject id {} happens {} times", entry.first, entry.second);
        }
    }
    for (std::size_t i = 0; i < subjectIds.size(); ++i) {
        const auto list = embeddings.find(static_cast<uint32_t>(subjectIds[i]));
        if (list == embeddings.end()) {
            VX_LOG_WARN("Subject id {} has no instance", subjectIds[i]);
            continue;
        }
        auto &centre = centres[i];
        const float norm = std::sqrt(ComputeDotProduct(centre.data(), centre.data(), centre.size()));
        if (norm == 0.0f) {
            VX_LOG_WARN("Subject id {} has no center embedding", subjectIds[i]);
            std::fill(centre.begin(), centre.end(), 0.0f);
            continue;
        }
        for (float &value : centre) {
            value /= norm;
        }
        variances[i] = GetVariance(list->second, centre);
    }
    return true;
}

float EnrollDBManager::GetVariance(const std::vector<std::vector<float>> &embeddings,
                                   const std::vector<float> &centre) const {
    if (embeddings.size() <= 1) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (const auto &embedding : embeddings) {
        const std::size_t length = std::min(embedding.size(), centre.size());
        sum += static_cast<float>(embedding.size()) * (1.0f + ComputeDotProduct(embedding.data(), centre.data(), length));
    }
    const float variance = sum / (static_cast<float>(embeddings.front().size()) * static_cast<float>(embeddings.size()));
    VX_LOG_DEBUG("Get variance: {}", variance);
    return variance;
}

// Analysis operations the sharded manager does not provide.
int EnrollDBManager::FindMostSimilarSubject(const std::string &, const int &subjectId, float) { return subjectId; }

bool EnrollDBManager::GetCoverage(const std::string &, int, const std::vector<int> &, const std::vector<float> &,
                                  std::vector<float> &) {
    return false;
}

bool EnrollDBManager::GetCoverage(const std::string &, const std::vector<float> &, const std::vector<int> &,
                                  const std::vector<float> &, std::vector<float> &) {
    return false;
}

}  // namespace optiva
}  // namespace qelt
