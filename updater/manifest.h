// The manifest steps of the updater's phases: loading the local manifest of the install
// folder, loading a server manifest that the repository fetch has unpacked, and comparing
// the manifests of one version step into lists of files to patch, to fetch whole, to
// re-describe and to delete.
//
// These functions run on the phase's worker thread. They reach the updater only through
// ManifestContext, which the updater fills from its own fields, so they can be driven and
// tested without one. Results are QVUpdaterResultCode values; every failure writes one detail
// into the step trace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "updater/file_info.h"

namespace qv {

class Folder;

class ErrorTrace;
class LanguageManager;

// The comparison part of a version step's record. The updater's step record carries these
// fields (and its torrents) so that ComparePatchStep can fill them.
struct PatchStepLists {
    std::int32_t fromVersion = 0;
    FileInfoMap* fromMap = nullptr;  // manifest installed before the step, not owned
    std::int32_t toVersion = 0;
    FileInfoMap* toMap = nullptr;    // manifest after the step, not owned
    // Records of toMap, in its key order.
    std::vector<const FileInfo*> newFiles;      // new in the step: fetched by the patch torrent
    std::vector<const FileInfo*> changedFiles;  // content changed: fetched as deltas
    std::vector<const FileInfo*> metaChanged;   // only path case, flag or level changed
    FileInfoMap removedFiles;                   // copies: installed files to delete
    FileInfoMap wholeFiles;                     // copies: files fetched whole
};

// What the manifest steps need from the updater that runs them.
struct ManifestContext {
    // Presence, size and digest of a file (the file check of the repository operations):
    // returns kQVUpdaterOk and a status (kQVUpdaterOk good, kQVUpdaterFileMissing,
    // kQVUpdaterSizeMismatch, kQVUpdaterDigestMismatch), or a failure that ends the caller's
    // step.
    using CheckFileFn = std::function<int(const std::string& sha1, const std::string& path,
                                          std::uint64_t size, bool wantDigest, int* status)>;
    // Adds to one slot of the progress record under the updater's progress lock.
    using ProgressFn = std::function<void(int slot, std::uint64_t addTotal, std::uint64_t addDone)>;

    std::string installDir;  // UTF-8, '/' separators
    // The install folder held open (see Folder): the manifests below it are opened, written
    // and removed through it. None: by their paths.
    const Folder* game = nullptr;
    std::string gameId;      // names the local manifest "FileInfoMap_<game id>.dat"
    std::function<bool()> stopRequested;  // the updater's stop flag; none: never stops
    ErrorTrace* trace = nullptr;  // required by every step
    bool levelEnabled = false;
    std::uint32_t localLevel = 0;
    std::uint32_t levelCount = 0;
    const LanguageManager* languages = nullptr;
    const PatchStepLists* releaseStep = nullptr;  // its file work counts in slot 6, others in 4
    CheckFileFn checkFile;
    ProgressFn addProgress;

    bool StopRequested() const { return stopRequested && stopRequested(); }
};

// "<install folder>/FileInfoMap_<game id>.dat"; false when the game id cannot be a file
// name part (empty, a separator, NUL or control character, "." or "..").
bool LocalManifestPath(const ManifestContext& context, std::string& path);

// Opens and reads the local manifest into map, leaving the file open for the appends of
// the phase. A missing, empty or damaged manifest is rewritten from the lines that could
// be read. kQVUpdaterOk; kQVUpdaterBadArgument no map (or an unusable game id);
// kQVUpdaterNoMemory; kQVUpdaterStopped; kQVUpdaterOpenFailed (detail "O%d");
// kQVUpdaterWriteFailed, the rewrite failed (detail "W%d").
int LoadLocalManifest(const ManifestContext& context, FileInfoMap* map);

// Opens and reads an unpacked server manifest into map; on success the file stays open.
// A manifest that cannot be read is deleted so that the next attempt fetches it again.
// kQVUpdaterOk; kQVUpdaterBadArgument no map or path; kQVUpdaterNoMemory;
// kQVUpdaterAnswerRefused bad lines, an unsafe path among them (detail "P%d_%u");
// kQVUpdaterOpenFailed ("O%d_%u"); kQVUpdaterReadFailed empty or unreadable ("R%d_%u").
// The version in the details is the trace's current version. onlyRead: the file is only
// compared (the local manifest when it is the release's), so it is opened for reading only
// and left in place whatever it holds.
int LoadServerManifest(const ManifestContext& context, FileInfoMap* map, const char* path, bool onlyRead = false);

// Whether the comparison leaves the entry to the level phases or out as another language.
bool IsHeldBack(const ManifestContext& context, const FileInfo& entry);

// Compares fromMap with toMap (stepIndex 0 for the first step of a patch) and fills the
// step's lists; entries of held-back levels and languages, and in the first step files
// already intact on disk, are recorded in fromMap and its file instead. kQVUpdaterOk;
// kQVUpdaterBadArgument; kQVUpdaterNoMemory; kQVUpdaterStopped; kQVUpdaterWriteFailed, a
// manifest write failed ("W%d_%u" with the step's to-version); or the file check's failure.
int ComparePatchStep(PatchStepLists* step, const ManifestContext& context, int stepIndex);

}  // namespace qv
