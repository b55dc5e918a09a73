// The transfer phases of the updater: patch (bring the installation from its version to the
// server's, step by step or directly) and verify (check the installation against the
// release manifest and repair it), with the services they share: the repository fetch, the
// work area "$Patch$", the torrents of a version step over the peer-to-peer session, the
// file checks and the three file changes (whole file, delta, delete).
//
// Everything here runs on the updater's worker thread, except the TransferView calls that
// the status and list exports make under the updater's transfer lock, and the making of
// files (unpack, delta, check, sync), which runs on a pool with a trace per file, starts
// for each file as soon as its download has brought it, and is taken back on the worker
// thread in list order once the download has ended. A PhaseRun lives for
// one phase: it owns the manifests, the step records and (through them) the torrents, and
// frees them, after clearing the transfer view, on every way out.
//
// Installed files are only ever replaced by a staged file that has passed its size and
// SHA-1 check, written to disk and renamed over the old one; a result that fails its check
// is deleted and the file goes to the repair list, where it is fetched whole.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/sha1.h"
#include "platform/files.h"
#include "updater/error_trace.h"
#include "updater/file_info.h"
#include "updater/manifest.h"
#include "updater/ordered_jobs.h"
#include "updater/updater.h"

namespace qv {

class P2PSession;
class Torrent;

// The repository body of one small file (packed manifest or packed torrent) is held in
// memory before it is written; anything larger is refused by the transfer.
inline constexpr uint64_t kRepositoryBodyCap = uint64_t{64} << 20;
// Attempts of one repository fetch, one right after the other.
inline constexpr int kFetchAttempts = 3;
// Unpacking buffer and digest chunk.
inline constexpr uint32_t kUnpackBufferBytes = 1048576;
inline constexpr size_t kDigestChunkBytes = 4194304;

// One version step: the comparison's lists plus the step's torrents (owned by the session's
// list; the record holds them until ReleaseStepTorrents).
struct PatchStep : PatchStepLists {
    Torrent* patchTorrent = nullptr;
    uint64_t patchBytesLeft = 0;
    Torrent* fullTorrent = nullptr;
    uint64_t fullBytesLeft = 0;
    // The release step owns its manifests; a version step's belong to the phase.
    std::unique_ptr<FileInfoMap> ownedFrom;
    std::unique_ptr<FileInfoMap> ownedTo;
};

// Creates the updater's peer-to-peer session (not started; web seeds only) and makes the
// patch and verify phases the bodies of QVUpdaterStartPatch and QVUpdaterStartVerify.
// 0, or 2 without memory.
int InstallTransferPhases(Updater& updater);

// Test builds only: names the UPnP gateway's description URL a new session maps its listen
// port on, instead of discovering one (the tests' fake gateway on loopback). The shipped
// library never calls this and so always discovers; it reads no environment for it.
using UpnpGatewaySource = std::string (*)();
void SetUpnpGatewaySourceForTests(UpnpGatewaySource source);

// What every phase run's manifest steps read of the updater: its install folder (without
// trailing separators), game, stop flag, trace, levels and languages. The file check and
// the progress slots are the run's own.
ManifestContext PhaseManifestContext(Updater& updater);

// The torrents a phase is transferring, each with the version its step leads to, and the
// status, file-list and peer-list walks over them that every phase's transfer view uses.
using PhaseTorrentList = std::vector<std::pair<Torrent*, int>>;
void AddTorrentsStatus(const PhaseTorrentList& torrents, QVUpdaterStatus& status);
int AddTorrentsFiles(const PhaseTorrentList& torrents, std::vector<TransferFileEntry>& files);
int AddTorrentsPeers(const PhaseTorrentList& torrents, std::vector<TransferPeerEntry>& peers);

// The transfer view of a phase run: the walks above over the torrents the run is
// transferring at the time of the call.
class PhaseTorrentsView : public TransferView {
public:
    void AddStatus(QVUpdaterStatus& status) final { AddTorrentsStatus(PhaseTorrents(), status); }
    int AddFiles(std::vector<TransferFileEntry>& files) final { return AddTorrentsFiles(PhaseTorrents(), files); }
    int AddPeers(std::vector<TransferPeerEntry>& peers) final { return AddTorrentsPeers(PhaseTorrents(), peers); }

private:
    virtual PhaseTorrentList PhaseTorrents() const = 0;
};

// The most an unpacked delta that builds a file of targetSize bytes may hold: the delta
// carries at most the file's bytes as added data, and its instructions and addresses less than
// as much again (one instruction byte for each byte added singly, at worst); 1 MiB more for the
// headers of its windows. A larger one was not made for this file and is refused before it is
// unpacked.
inline constexpr uint64_t kDeltaHeadroom = uint64_t{1} << 20;
constexpr uint64_t DeltaSizeBound(uint64_t targetSize) {
    return targetSize > (UINT64_MAX - kDeltaHeadroom) / 2 ? UINT64_MAX : 2 * targetSize + kDeltaHeadroom;
}

// Staged files of a run (unpacked files, a delta's result) are private until they are placed:
// another local user reads no byte of a file before it has the mode it is installed with.
inline constexpr unsigned kStagedFileMode = 0600;

class PhaseRun final : public PhaseTorrentsView {
public:
    explicit PhaseRun(Updater& updater);
    ~PhaseRun() override;
    PhaseRun(const PhaseRun&) = delete;
    PhaseRun& operator=(const PhaseRun&) = delete;

    int RunPatchPhase();
    int RunVerifyPhase();
    // A phase that failed on a symbolic link (its cause ELOOP, ENOTDIR or EXDEV, its file on
    // the link's way below the game folder, or the step's work folder on it) names that link
    // as its file, with ELOOP as the cause, whatever path the failing step had in hand.
    // Returns result.
    int NameRefusedLink(int result);
    // Runs body in the game folder the phase took its lock through (Game()), whatever is
    // put at the folder's name since; body's failure on a link is named as above.
    int RunOnLockedFolder(const std::function<int()>& body);

    // --- repository fetch and work area ---
    int FetchFile(const std::string& target, const std::string& url);
    // Fetches url as target + ".zip" and unpacks it into target, refusing before anything is
    // written a packed file that says it unpacks to more than maxSize bytes (what its reader
    // would accept anyway): it has not been checked against any digest yet.
    int FetchPackedFile(const std::string& url, const std::string& target, uint64_t maxSize);
    int CreateInstallFolder();
    int CreatePatchFolder(int version);
    int RemoveWorkArea();
    int DeleteTree(const std::string& folder);

    // --- file operations ---
    // 0 with *status 0 good, 21 missing, 22 size differs, 23 digest differs; or a failure.
    int CheckFile(const std::string& sha1, const std::string& path, uint64_t size,
                  bool wantDigest, int* status);
    int DeleteInstalledFile(const std::string& relative);

    // --- files made on the pool ---
    // One file of a step, of the repair or of a level: made (unpacked or patched, checked,
    // synced) on the pool with a trace of its own, then put in place on the worker thread
    // in list order. A check job only hashes the installed file.
    struct FileJob {
        FileInfo entry;
        const char* code = nullptr;  // AF, CF or RF
        bool delta = false;
        bool check = false;  // hash the installed file into status instead of making it
        int toVersion = 0;
        int fromVersion = -1;
        std::string source;  // the delta's source, chosen before the job starts
        bool skip = false;   // already on the repair list: nothing to make
        int result = 0;
        int status = 0;  // of a check job: CheckFile's status
        ErrorTrace trace;
    };
    std::unique_ptr<FileJob> PlanFile(const FileInfo& entry, const char* code, int toVersion,
                                      int fromVersion);
    // Makes the jobs on the pool and calls finish for each, in order, on this thread; the
    // first non-zero finish ends the run with its result.
    int MakeFiles(std::vector<std::unique_ptr<FileJob>>& jobs,
                  const std::function<int(FileJob&)>& finish);
    // The same in two halves, for files that are still being downloaded: StartFiles puts
    // the jobs on the pool, where each waits until its packed file (every volume of it) is
    // complete in its torrent. While a torrent of the phase downloads, each poll marks the
    // jobs whose files have arrived (MarkArrivedFiles). FinishFiles then takes them back in
    // order as MakeFiles does. A run dropped before FinishFiles stops the pool.
    struct StartedFiles {
        std::vector<std::unique_ptr<FileJob>> jobs;
        std::vector<Torrent*> torrents;  // the torrent that brings each job's packed file
        std::vector<std::string> names;  // its name in the torrent, lower case, no ".zip"
        std::unique_ptr<OrderedJobs> pool;  // last: stopped before the jobs go
    };
    std::unique_ptr<StartedFiles> StartFiles(std::vector<std::unique_ptr<FileJob>> jobs,
                                             const PatchStep& step);
    // recordFailed turns a failed write of the records (RecordPlaced) into the phase's
    // result, with its detail; without it that is 17.
    int FinishFiles(StartedFiles& files, const std::function<int(FileJob&)>& finish,
                    const std::function<int(int)>& recordFailed = {});
    // The files FinishFiles puts in place are made durable in groups: the folders of many
    // renames are synced once, and only then are their manifest records written, in one
    // write and one sync, so a record never reaches the disk before the file it tells of.
    // A group ends when the placing thread would wait for the next file, after
    // kPlacedPerGroup files, and at the end. Outside FinishFiles every rename syncs its
    // folder and RecordPlaced writes at once. 0 or the manifest's write error.
    int RecordPlaced(FileInfoMap& map, const FileInfo& entry);
    int SyncPlaced();
    static constexpr size_t kPlacedPerGroup = 32;
    // Runs a download during which the polls mark the arrived files of files.
    int DownloadWhileMaking(StartedFiles& files, const std::function<int()>& download);
    // What the serial apply would have returned for a made job: its failure, adopted into
    // the phase's trace, or the result of putting it in place.
    int PlaceMadeFile(FileJob& job);

    // --- torrents ---
    // The step's full or patch torrent file, in its version's work folder.
    std::string LocalTorrent(const PatchStep& step, bool full) const;
    // Removes the step's torrent file, and with the full one the manifest twin fetched beside
    // it, so that the next run fetches them afresh.
    void RemoveLocalTorrent(const PatchStep& step, bool full) const;
    int MakeTorrent(PatchStep& step, bool full);
    int SelectWholeFiles(PatchStep& step);
    int MakeStepTorrents(PatchStep& step);
    // Leaves the entries of the languages the installation does not hold out of a torrent.
    int DeselectLanguages(Torrent* torrent);
    // levelTexts: the level download's trace texts ("S" for a start failure, the detail's
    // path after "/"), instead of the patch road's ("F"/"P", the server's address).
    int DownloadTorrent(PatchStep& step, bool full, bool levelTexts = false);
    void ReleaseStepTorrents(PatchStep& step);


    // The game folder: the one the phase took its lock through (Updater::m_game), else
    // opened once by CreateInstallFolder (or when the phase starts), with the player's own
    // links held (Folder::OpenHoldingOwnLinks). Every make, write, rename and remove in it
    // and in its work area goes through it (the jobs of Folder), and every read opens its
    // file below it the same way (OpenForReading), so no other link, none put in place of one
    // of its folders after a check, and no folder put at its name after the lock, is followed.
    const Folder& Game() const { return m_game; }
    // The part of a layout path below the game folder; empty for a path outside it, which
    // every job below Game() refuses.
    std::string BelowGame(const std::string& path) const;

    // A reader's open of a file of the layout (below the game folder): OpenPlainFileIn below
    // Game(), the writers' judge, so no path text is resolved for a reader and nothing waits.
    // What is found is named: a plain file (its descriptor), missing, damaged (a link that is
    // not the player's own at the file's name or a folder's on the way, a pipe, a socket, a
    // device, a folder, a file the player cannot read), or a failure; a path outside the
    // folder is a failure with EINVAL. In the work area only a file the player's own runs
    // made is read (KeepIfOwnFile): any other is damage, fetched anew.
    ReadOpen OpenForReading(const std::string& path) const;
    // The work area's door for the files the phase makes there itself (downloads, unpacked and
    // staged files, the release folders): the way to path (below "$Patch$") made a work
    // area's and whatever is at path's name that this player's runs did not make (a pipe, a
    // socket, a folder, a link, another user's file) cleared (ClearWorkWayIn), so the file is
    // made anew; a path outside the work area is left as it is. 0, or kQVUpdaterCreateFailed
    // with trace's detail and the name that could not be cleared. Safe on the pool.
    int ClearWorkWay(ErrorTrace& trace, const std::string& path, WorkEntry entry = WorkEntry::File) const;
    // Whether the part below the game folder (BelowGame) lies in the work area.
    static bool InWorkArea(const std::string& below);
    // Damage at the name of one of the updater's own files (the local manifest) removed, so
    // the file is made anew: 0, or kQVUpdaterCreateFailed naming it.
    int ClearDamagedStateFile(const std::string& path);
    // Whether something is at a layout path's name, reached as OpenForReading reaches it: a
    // link that is not the player's own is a damaged file, not one that is there.
    bool ThereBelowGame(const std::string& path) const;
    // The permission bits a placed file takes where no installed file gives them.
    unsigned DefaultFileMode() const { return m_defaultFileMode; }

    // Paths of the layout.
    std::string InstalledPath(const std::string& manifestPath) const;
    std::string VersionFolder(int version) const;
    std::string LocalManifestTwin(int version) const;
    std::string RepositoryVersion(int version) const;

private:
    // Fetches the server manifest of a version into its twin below the version's work
    // folder and, given the digest, checks it there; a twin that does not match is gone.
    int FetchServerManifest(int version, const std::string* digest);
    int StepFetchServerManifest(FileInfoMap* map, int version);
    int MakeFileInfoMaps();
    int MakePatchInfo();
    int DownloadStep(PatchStep& step);
    // The step's changed, new and whole files, in the order ApplyStep puts them in place,
    // started before the download so that each is made as soon as it has arrived.
    std::unique_ptr<StartedFiles> StartStepFiles(PatchStep& step);
    int ApplyStep(PatchStep& step, StartedFiles& files);
    // Marks the files of m_arriving whose packed files are complete.
    void MarkArrivedFiles();
    int PrepareReleaseStep();
    int MakePatchRepairInfo();
    int CheckInstalledFiles();
    // When the repair list already holds the entry's path, the entry takes the listed one's
    // place (and its size the listed one's in the repair total). True when it did.
    bool ReplaceListedRepair(const FileInfo& entry);
    int MakeRepairTorrent();
    int DownloadRepair();
    // The repair list's files, started before their download as a step's are.
    std::unique_ptr<StartedFiles> StartRepairFiles();
    int RepairFiles(StartedFiles& files);
    int CheckFileInfo();
    int EnsureSession();
    int CheckFileOn(ErrorTrace& trace, const std::string& sha1, const std::string& path,
                    uint64_t size, bool wantDigest, int* status);
    // The staged result of a whole file or a delta, and the installed file a delta reads.
    std::string WholeFileStage(const FileInfo& entry, int toVersion) const;
    std::string DeltaStage(const FileInfo& entry, int toVersion, int fromVersion) const;
    std::string DeltaSource(const FileInfo& entry) const;
    // Making a file touches only its staged copy and the given trace, so it may run on any
    // thread; placing it (rename over the installed file) runs on the worker thread.
    int StageWholeFile(ErrorTrace& trace, const FileInfo& entry, int toVersion);
    int StageDelta(ErrorTrace& trace, const FileInfo& entry, int toVersion, int fromVersion,
                   const std::string& source);
    // The size and SHA-1 of the bytes a file's maker wrote, taken as they went out.
    struct WrittenBytes {
        uint64_t size = 0;
        Sha1Hasher sha1;
        std::function<void(const uint8_t*, size_t)> Observer() {
            return [this](const uint8_t* bytes, size_t count) {
                size += count;
                sha1.Update(bytes, count);
            };
        }
    };
    int CheckStagedFile(ErrorTrace& trace, const std::string& staged, const FileInfo& entry,
                        int toVersion, int fromVersion, WrittenBytes& written);
    int PlaceStagedFile(const std::string& staged, const FileInfo& entry, int toVersion,
                        int fromVersion);
    // maxSize: the most the unpacked file may hold (the manifest's size where known).
    // seen, when given, gets the unpacked bytes as they are written.
    int Unpack(ErrorTrace& trace, const std::string& packed, const std::string& target,
               int toVersion, int fromVersion, uint64_t maxSize,
               std::function<void(const uint8_t*, size_t)> seen = {});
    void AdoptPathCase(const FileInfo& entry);
    void FreeAll();
    void Progress(int slot, uint64_t addTotal, uint64_t addDone);
    void Progress(const std::function<void(UpdaterProgress&)>& fn);
    PhaseTorrentList PhaseTorrents() const override;
    // Whether a check has given the repository and the release version.
    bool Checked() const;

    Updater& m_updater;
    ManifestContext m_context;
    unsigned m_defaultFileMode = 0644;
    Folder m_game;
    P2PSession* m_session = nullptr;
    std::vector<std::unique_ptr<FileInfoMap>> m_manifests;
    std::vector<std::unique_ptr<PatchStep>> m_steps;
    std::unique_ptr<PatchStep> m_releaseStep;
    int m_stepCount = 0;
    bool m_viewInstalled = false;
    // The files made while the current download runs (null when none).
    StartedFiles* m_arriving = nullptr;
    // Installed files just replaced, closed (and so freed) off this thread.
    BackgroundCloser m_replaced;
    // The group of placed files whose folders are not synced yet (see SyncPlaced).
    struct PlacedGroup {
        bool open = false;  // inside FinishFiles
        bool syncFailed = false;  // the last SyncPlaced could not sync a folder
        size_t files = 0;
        std::vector<std::string> folders;
        std::vector<std::pair<FileInfoMap*, FileInfo>> records;
    };
    PlacedGroup m_placed;
};

}  // namespace qv
