// Downloading a game's installer before it is installed. AbstractSetupFileDownloader is the
// interface the installer-download state drives; SetupFileDownloader fetches a list of setup
// files over HTTP into one folder with resume and progress. The three long jobs (query of the
// remote sizes, check of the local files, the download) run on a worker thread the caller
// polls with GetResult(); Stop() may come at any time.
//
// Ownership and threads: the caller (the user-interface thread) owns the downloader and calls
// every operation; the worker runs the job, including the transfer object's callbacks. The
// progress lock guards the two totals and the entries' byte counts; the detail fields are
// written by the worker and read by the caller after GetResult() returned the worker's result.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_downloader.h"
#include "platform/files.h"
#include "platform/folder_lock.h"

namespace qv {

// Results of the downloaders.
enum SetupDownloadResult : int {
    kSetupOk = 0,
    kSetupBadArgument = 1,     // bad argument, or an unexpected transfer result
    kSetupNoMemory = 2,
    kSetupNotReady = 3,        // missing set-up; a URL without a plain file name; no transfer object
    kSetupNoWorker = 4,        // no worker was started, or (Stop) it has finished
    kSetupBusy = 5,            // a worker is running
    kSetupStopped = 6,         // stopped on request
    kSetupThreadFailed = 7,    // the worker thread could not be started
    kSetupDuplicateUrl = 8,    // AddUrl: the URL is already listed
    kSetupDiskFull = 9,
    kSetupSharingViolation = 10,
    kSetupCreateFailed = 11,   // a file cannot be made writable or created
    kSetupOpenFailed = 12,     // a local file cannot be opened (other than not found)
    kSetupSizeFailed = 13,     // a local file's size cannot be read
    kSetupSeekFailed = 14,     // the write position cannot be set
    kSetupHttpFailed = 15,     // transfer failed, unexpected status, size mismatch, URL not encodable
    kSetupTorrentCorrupt = 16, // the packed torrent is corrupt (torrent downloader)
};

class AbstractSetupFileDownloader {
public:
    virtual ~AbstractSetupFileDownloader() = default;
    virtual int Initialize() = 0;
    virtual int Uninitialize() = 0;
    // Adds every ';'-separated URL; installerName gets the file name of the first URL that
    // holds ".exe" or ".msi" (empty when none does).
    virtual int SetUrlList(const std::string& urls, std::string& installerName) = 0;
    virtual int AddUrl(const std::string& url) = 0;
    virtual int SetFolder(const std::string& folder) = 0;
    virtual int StartQuery() = 0;
    virtual int StartCheckLocal() = 0;
    virtual int StartDownload(bool resume) = 0;
    virtual int GetResult() = 0;
    virtual int Stop() = 0;
    virtual void GetProgress(std::uint64_t* downloaded, std::uint64_t* total) = 0;
    virtual int GetDetailCode() = 0;
    virtual std::string GetDetailText() = 0;
    virtual std::string GetDetailAddress() = 0;
    virtual const char* GetKindName() = 0;
    virtual void GetFileNames(std::vector<std::string>& names) = 0;
};

// What the downloaders share: one worker thread at a time that runs a job and leaves its
// result, the stop flag the job watches, the two progress totals, the install folder held
// while a job writes in it, and the detail of the last failure. The progress lock guards
// the totals; the worker writes the detail fields, which the caller reads once GetResult()
// returned the worker's result.
class SetupDownloaderWorker : public AbstractSetupFileDownloader {
public:
    void GetProgress(std::uint64_t* downloaded, std::uint64_t* total) override;
    int GetDetailCode() override { return m_detailCode; }
    std::string GetDetailText() override { return m_detailText; }
    std::string GetDetailAddress() override { return m_detailAddress; }
    // The last failure (or a finished run's note) in words, naming the file it concerns by
    // its full path: "<path>: <cause>". Empty when there is nothing to say.
    std::string GetDetailCause() const { return m_detailCause; }

protected:
    static constexpr std::size_t kMaxDetailText = 1023;

    // Runs job on a new worker (joining a finished one first) with the stop flag cleared:
    // kSetupBusy while a worker runs, kSetupThreadFailed when no thread could be started.
    int StartWorker(std::function<int()> job);
    // Sets the stop flag and wakes a worker waiting in WaitForStop.
    void RequestStop();
    // Waits up to ms for a stop request; true when one came.
    bool WaitForStop(unsigned ms);

    // Makes the worker the install folder's one writer: holds the folder open and takes its
    // lock through that descriptor (LockGameFolder, the rule every writer of a game folder
    // follows), so every write goes below m_held, the folder it locked, without following a
    // link and without a second walk of its path. kSetupOk (also where the file system
    // refuses locks, which the detail cause then says), kSetupStopped, kSetupSharingViolation
    // naming the holder, or kSetupDiskFull / kSetupCreateFailed / kSetupOpenFailed with the
    // errno as the detail code. Nothing is done while it is held already.
    int HoldFolder();
    // Closes the held folder and gives up its lock.
    void ReleaseFolder();
    // The detail of a failure on the file name (below the install folder): errno as the
    // code, the name as the text, the cause in words with the file's full path.
    void SetFileFailure(int err, const std::string& name);
    // The words of errno err on name (relative to the install folder, or a full path): a
    // link refused on its way is named as the link.
    std::string FileCause(int err, const std::string& name) const;
    // The full path of name in the install folder, for words only.
    std::string FolderPath(const std::string& name) const { return m_folder + "/" + name; }
    // Makes and initialises the transfer object, which asks handler whether to go on: the
    // transfer's result as a downloader result (the caller undoes its set-up on a failure).
    int OpenTransfer(HttpDownloaderProcessHandler* handler);
    void CloseTransfer();

    std::unique_ptr<HttpDownloader> m_http;
    std::atomic<bool> m_stop{false};
    std::thread m_worker;
    std::atomic<bool> m_running{false};
    int m_result = 0;

    std::mutex m_progressLock;
    std::uint64_t m_total = 0;
    std::uint64_t m_downloaded = 0;

    std::mutex m_stopLock;  // with m_stopChanged, wakes a waiting worker when m_stop is set
    std::condition_variable m_stopChanged;

    std::string m_folder;  // the install folder as the caller set it
    FolderLock m_folderLock;
    Folder m_held;  // the install folder while its lock is held

    int m_detailCode = 0;
    std::string m_detailText;     // at most kMaxDetailText bytes
    std::string m_detailAddress;  // SetupAddressText of the server's address
    std::string m_detailCause;    // words, see GetDetailCause
};

// Words for errno err on the file at path: "<path>: <cause>"; a link is said to be one.
std::string SetupFileCause(const std::string& path, int err);

// Full-download types 2 and 3: SetupFileDownloader; any other type: null.
std::unique_ptr<AbstractSetupFileDownloader> CreateSetupFileDownloader(int fullDownloadType);

// The file name of a URL: the text after its last '/'. False when there is no '/' or the
// name is not a plain file name (empty, "." or "..", or holding '\' or NUL).
bool SetupFileNameOf(const std::string& url, std::string& name);
// The URL as requested: "http://" (any case) and the host kept, every further
// '/'-separated component percent-encoded.
std::string EncodeSetupUrl(const std::string& url);
// The ';'-separated pieces of a URL list, empty ones left out.
std::vector<std::string> SplitSetupUrlList(const std::string& urls);
// The file name of the first URL that holds ".exe" or ".msi" and ends in a plain file name;
// empty when none does.
std::string SetupInstallerName(const std::vector<std::string>& urls);
// "%08x" of an IPv4 address in network order, as a failure's detail names the server.
std::string SetupAddressText(const std::string& ip);
// Transfer results to downloader results: 0, 2, 3 stay; 4 gives 6; 5 gives 15; others 1.
int MapTransferResult(int transferResult);

class SetupFileDownloader final : public SetupDownloaderWorker,
                                  private HttpDownloaderProcessHandler,
                                  private HttpDownloaderWriteHandler {
public:
    SetupFileDownloader() = default;
    ~SetupFileDownloader() override;

    int Initialize() override;
    int Uninitialize() override;
    int SetUrlList(const std::string& urls, std::string& installerName) override;
    int AddUrl(const std::string& url) override;
    int SetFolder(const std::string& folder) override;
    int StartQuery() override;
    int StartCheckLocal() override;
    int StartDownload(bool resume) override;
    int GetResult() override;
    int Stop() override;
    const char* GetKindName() override { return "HTTP"; }
    void GetFileNames(std::vector<std::string>& names) override;

private:
    struct Entry {
        std::string url;
        std::uint64_t size = 0;        // the server's size, from the query
        bool sizeKnown = false;        // the query found a content length
        std::uint64_t downloaded = 0;  // bytes of the local file
        int fd = -1;
        int writeError = 0;            // errno of a failed write into fd
    };
    enum class Job { Query, Check, Download };

    bool OnProcess(HttpDownloader* downloader) override;
    size_t OnWrite(HttpDownloader* downloader, const char* data, size_t size) override;

    int Start(Job job);
    int RunQuery();
    int RunCheck();
    int RunDownload();
    // The files one after the other, below the held folder.
    int DownloadAll();
    int DownloadOne(Entry& entry);
    // The entry's file name as a job starts on it: kSetupStopped after a stop request,
    // kSetupNotReady (detail: the URL) for a URL without a plain file name.
    int EntryName(const Entry& entry, std::string& name);
    int Fetch(Entry& entry, std::uint64_t offset);
    // Sets the detail fields; address from the transfer object when withAddress.
    void SetDetail(int code, const std::string& fileName, bool withAddress, std::string cause);
    // A failed transfer (code: the transfer's result) or an unexpected status of entry's URL.
    void SetTransferFailure(const Entry& entry, const std::string& name);
    void SetStatusFailure(int status, const Entry& entry, const std::string& name);
    // Moves the entry's downloaded bytes to newValue and the total by the same difference.
    void SetDownloaded(Entry& entry, std::uint64_t newValue);

    std::vector<Entry> m_entries;
    bool m_folderSet = false;
    bool m_resume = false;
    Entry* m_current = nullptr;
};

}  // namespace qv
