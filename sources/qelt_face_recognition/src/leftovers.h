// The names the face service gives its scratch work below the enrolment
// root, and the start-up step that clears what a killed run left there.
#pragma once

#include <string>
#include <vector>

namespace qelt {
namespace vexa {
namespace scratch {

// An export builds in "<root>/.export-XXXXXX": the database N and its
// archive N.tgz (written as N.tgz.partial until whole), with the published
// N set aside as N.previous while the new one takes its place (N.failed: a
// new one taken back out).
constexpr const char *kExportPrefix = ".export-";
constexpr const char *kPreviousSuffix = ".previous";
constexpr const char *kFailedSuffix = ".failed";
constexpr const char *kArchiveSuffix = ".tgz";
constexpr const char *kPartialSuffix = ".partial";
// The import's scratch database, held by the sharded manager as ".import1".
constexpr const char *kImportDB = ".import";

// What a killed run may have left directly below `root`: export and import
// scratch, enrolment staging folders and the temporary files of database
// writes in the databases' folders. An export killed while publishing is
// finished first, so that each export name holds the complete previous
// export or the complete new one, and an enrolment killed while putting its
// database in place leaves that database back under its name; nothing
// published is removed, and no other mount is entered. Returns what was
// removed, relative to `root`.
std::vector<std::string> RemoveLeftovers(const std::string &root);

}  // namespace scratch
}  // namespace vexa
}  // namespace qelt
