/*
 * Fetches a list of setup files over HTTP into one folder on a worker thread, and holds the URL,
 * folder and error-wording helpers that work needs. The caller sets URLs and folder, then starts a
 * query, a check or a download and polls GetResult until it stops reporting busy. The query stores
 * the remote sizes, the check stores the local byte counts, and a resuming download compares the
 * two to skip, continue or refuse each file, so both should run before it. During a transfer the
 * HTTP object calls back into OnProcess, which passes on a stop request, and OnWrite, which stores
 * and counts the bytes. A job ends at its first failure and leaves the reason in the detail
 * fields.
 */
#include "launcher/core/setup_downloader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/util/url_encode.h"
#include "platform/files.h"
#include "platform/text_codec.h"
#include "updater/folder_lock.h"

namespace qv {

namespace {

// Caps the names handed to the caller by SetUrlList and GetFileNames. The file on disk keeps its
// full name.
constexpr std::size_t kMaxListedName = 259;

// Picks out the errno values that have a result of their own and leaves the rest to the caller's
// fallback: ENOSPC gives kSetupDiskFull everywhere, while EACCES gives kSetupOpenFailed in the
// local check and kSetupCreateFailed in a download.
int ResultForOpenError(int err, int otherwise) {
    if (err == ENOSPC || err == EDQUOT) return kSetupDiskFull;
    if (err == EBUSY || err == ETXTBSY) return kSetupSharingViolation;
    return otherwise;
}

// A server that ignored the range sent the whole file after the bytes already there: move
// the body to the front and cut the file there, so it holds the file once, from zero.
bool RestartFromZero(int fd, std::uint64_t offset, std::uint64_t bodySize) {
    char buffer[64 * 1024];
    std::uint64_t done = 0;
    while (done < bodySize) {
        const std::size_t want = bodySize - done < sizeof buffer ? static_cast<std::size_t>(bodySize - done)
                                                                 : sizeof buffer;
        // With offset 700 and a body of 1000, bytes 700 to 1699 are copied to 0 to 999. Reading
        // stays 700 bytes ahead of writing, and each block sits in the buffer before it is
        // written, so the overlap destroys nothing still to be read.
        const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(offset + done));
        if (n <= 0) return false;
        if (!WriteAllAt(fd, buffer, static_cast<std::size_t>(n), done)) return false;
        done += static_cast<std::uint64_t>(n);
    }
    // The cut must follow the copy, because the tail it drops is part of the body being moved. The
    // write position then goes to the new end.
    return ::ftruncate(fd, static_cast<off_t>(bodySize)) == 0 &&
           ::lseek(fd, static_cast<off_t>(bodySize), SEEK_SET) >= 0;
}

}  // namespace

bool SetupFileNameOf(const std::string& url, std::string& name) {
    const std::size_t slash = url.rfind('/');
    if (slash == std::string::npos) return false;
    name = url.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        name.clear();
        return false;
    }
    return true;
}

std::string EncodeSetupUrl(const std::string& url) {
    std::string out;
    std::size_t at = 0;
    if (url.size() >= 7 && EqualsNoCaseAscii(std::string_view(url).substr(0, 7), "http://")) {
        out = url.substr(0, 7);
        at = 7;
    }
    const std::size_t hostEnd = url.find('/', at);
    if (hostEnd == std::string::npos) {
        return out + url.substr(at);
    }
    out += url.substr(at, hostEnd - at) + "/";
    std::size_t start = hostEnd + 1;
    for (;;) {
        const std::size_t end = url.find('/', start);
        const std::string component = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Each component is encoded by itself so that the '/' separators stay as they are;
        // encoding the path in one piece would put them through UrlEncode too.
        out += UrlEncode(component);
        if (end == std::string::npos) break;
        out += "/";
        start = end + 1;
    }
    return out;
}

std::vector<std::string> SplitSetupUrlList(const std::string& urls) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // The start may equal the length after a trailing ';'. substr then yields an empty piece,
    // which is dropped, and the loop ends: "a;;b;" gives "a" and "b".
    while (start <= urls.size()) {
        const std::size_t end = urls.find(';', start);
        std::string piece = urls.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) pieces.push_back(std::move(piece));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return pieces;
}

std::string SetupInstallerName(const std::vector<std::string>& urls) {
    for (const std::string& url : urls) {
        std::string name;
        // The extension is looked for in the whole URL and in lower case, and a URL that matches
        // but ends in no plain name is passed over for the next one.
        if ((url.find(".exe") != std::string::npos || url.find(".msi") != std::string::npos) &&
            SetupFileNameOf(url, name)) {
            return name;
        }
    }
    return {};
}

std::string SetupAddressText(const std::string& ip) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(::inet_addr(ip.c_str())));
    return text;
}

int MapTransferResult(int transferResult) {
    switch (transferResult) {
        case kHttpOk: return kSetupOk;
        case 2: return kSetupNoMemory;
        case kHttpNotInitialized: return kSetupNotReady;
        case kHttpCancelled: return kSetupStopped;
        case kHttpFailed: return kSetupHttpFailed;
        // A transfer result added later lands here as a bad argument until it gets a case of its
        // own.
        default: return kSetupBadArgument;
    }
}

std::unique_ptr<AbstractSetupFileDownloader> CreateSetupFileDownloader(int fullDownloadType) {
    if (fullDownloadType == 2 || fullDownloadType == 3) return std::make_unique<SetupFileDownloader>();
    return nullptr;
}

void SetupDownloaderWorker::GetProgress(std::uint64_t* downloaded, std::uint64_t* total) {
    // Both totals are copied under one lock, so the caller gets a pair from the same moment.
    // Either pointer may be null.
    std::lock_guard<std::mutex> hold(m_progressLock);
    if (downloaded) *downloaded = m_downloaded;
    if (total) *total = m_total;
}

int SetupDownloaderWorker::StartWorker(std::function<int()> job) {
    if (m_running) return kSetupBusy;
    // A finished thread stays joinable until joined, and assigning a new std::thread over a
    // joinable one ends the process.
    if (m_worker.joinable()) m_worker.join();
    m_stop = false;
    // Set before the thread exists, so that a GetResult call right after the start reports busy
    // rather than the previous job's result.
    m_running = true;
    try {
        m_worker = std::thread([this, job = std::move(job)] {
            // The result goes in before the flag falls. A caller that sees m_running false can
            // therefore read m_result and the detail fields without a lock.
            m_result = job();
            m_running = false;
        });
    } catch (...) {
        m_running = false;
        return kSetupThreadFailed;
    }
    return kSetupOk;
}

int SetupDownloaderWorker::OpenTransfer(HttpDownloaderProcessHandler* handler) {
    m_http = std::make_unique<HttpDownloader>();
    const int result = m_http->Initialize();
    // On a failure m_http stays set, and Initialize takes a set m_http as ready; that is why it
    // calls Uninitialize when this fails.
    if (result != kHttpOk) return MapTransferResult(result);
    m_http->SetProcessHandler(handler);
    return kSetupOk;
}

void SetupDownloaderWorker::CloseTransfer() {
    if (!m_http) return;
    // The worker uses m_http without a lock, so it must have been joined before this runs. The
    // null pointer left behind makes StartQuery and StartDownload answer kSetupNotReady.
    m_http->Uninitialize();
    m_http.reset();
}

void SetupDownloaderWorker::RequestStop() {
    {
        // Setting the flag under the lock closes the gap between a waiter's test of it and its
        // sleep; otherwise the wake-up could be lost and the waiter would sleep out its full time.
        std::lock_guard<std::mutex> hold(m_stopLock);
        m_stop = true;
    }
    m_stopChanged.notify_all();
}

bool SetupDownloaderWorker::WaitForStop(unsigned ms) {
    std::unique_lock<std::mutex> hold(m_stopLock);
    // The predicate is tested first, so a stop requested earlier returns true at once, and a
    // spurious wake-up goes back to waiting.
    return m_stopChanged.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
}

int SetupDownloaderWorker::HoldFolder() {
    // The second test covers a folder that is kept open without a lock, as when the file system
    // does not support locks.
    if (m_folderLock.Held() || m_held.Valid()) return kSetupOk;
    // The folder is opened once: its lock is taken through it and every write goes below
    // it, so a folder put in its place meanwhile gets nothing.
    std::string refused;  // another user's link at the folder's name or above it
    m_held = OpenGameFolder(m_folder, &refused);
    if (!m_held.Valid()) {
        // errno is saved before the string work below, which could change it.
        const int err = errno;
        const std::string& named = refused.empty() ? m_folder : refused;
        m_detailCode = err;
        m_detailText = named.substr(0, kMaxDetailText);
        m_detailCause = SetupFileCause(named, err);
        return kSetupOpenFailed;
    }
    // The callback lets the wait for another holder's lock end early on a stop request.
    const GameFolderLock taken =
        LockGameFolder(m_held, m_folderLock, [this](int ms) { return WaitForStop(static_cast<unsigned>(ms)); });
    // Every outcome but a plain go or a stop is said in the detail.
    const auto said = [&](int detailCode, int result) {
        m_detailCode = detailCode;
        m_detailText = taken.path.substr(0, kMaxDetailText);
        m_detailCause = taken.path + ": " + taken.message;
        return result;
    };
    int result = kSetupOk;
    switch (taken.result) {
    case LockResult::Taken:
    case LockResult::NotWriter: break;  // one who cannot write fails at its first write, naming it
    case LockResult::Stopped: result = kSetupStopped; break;
    case LockResult::Unsupported: result = said(taken.error, kSetupOk); break;
    // There is no errno for a lock held by someone else, so the code is 0 and the cause text
    // carries the explanation.
    case LockResult::Busy: result = said(0, kSetupSharingViolation); break;
    case LockResult::Failed:
    case LockResult::Changed:
        result = said(taken.error,
                      FileErrorFromErrno(taken.error) == FileError::NoSpace ? kSetupDiskFull : kSetupCreateFailed);
        break;
    }
    // A folder left open here would make the next HoldFolder call return kSetupOk at its first
    // test, without the lock.
    if (result != kSetupOk) m_held.Close();
    return result;
}

void SetupDownloaderWorker::ReleaseFolder() {
    m_held.Close();
    m_folderLock.Release();
}

void SetupDownloaderWorker::SetFileFailure(int err, const std::string& name) {
    m_detailCode = err;
    m_detailText = name.substr(0, kMaxDetailText);
    m_detailCause = FileCause(err, name);
}

std::string SetupDownloaderWorker::FileCause(int err, const std::string& name) const {
    std::string relative = name;
    // A full path below the held folder is turned into a relative one; a path elsewhere, or with
    // no folder held, is worded as it stands.
    if (!name.empty() && name.front() == '/' && !(m_held.Valid() && m_held.Below(name, relative))) {
        return SetupFileCause(name, err);
    }
    // A refused link may lie on the way to the file rather than at its name: name the link.
    if ((err == ELOOP || err == ENOTDIR) && m_held.Valid()) {
        // Tries each prefix in turn: "a/b/c" is tested as "a", "a/b" and "a/b/c", and the first
        // link found is named. When none is a link, the original errno is reported for the whole
        // name.
        for (std::size_t end = relative.find('/');; end = relative.find('/', end + 1)) {
            const std::string part = relative.substr(0, end);
            struct stat st {};
            if (!StatIn(m_held, part, st)) break;
            if (S_ISLNK(st.st_mode)) return SetupFileCause(FolderPath(part), ELOOP);
            if (end == std::string::npos) break;
        }
    }
    return SetupFileCause(FolderPath(relative), err);
}

std::string SetupFileCause(const std::string& path, int err) {
    // Below a held folder a link fails with ELOOP wherever it stands (the last component
    // included), so ELOOP means a link there, refused rather than followed.
    if (err == ELOOP) return path + ": a symbolic link there is not followed";
    return path + ": " + std::generic_category().message(err);
}

SetupFileDownloader::~SetupFileDownloader() {
    // The join has to happen here and not in the base class: m_entries is destroyed with this
    // class, before the base, and a running job still uses it. The descriptors are closed after
    // the join for the same reason.
    RequestStop();
    if (m_worker.joinable()) m_worker.join();
    for (Entry& entry : m_entries) {
        if (entry.fd >= 0) ::close(entry.fd);
    }
}

int SetupFileDownloader::Initialize() {
    if (m_http) return kSetupOk;
    const int result = OpenTransfer(this);
    if (result != kSetupOk) {
        // This also empties the URL list, so URLs added before a failed Initialize must be added
        // again.
        Uninitialize();
        return result;
    }
    m_http->SetWriteHandler(this);
    return kSetupOk;
}

int SetupFileDownloader::Uninitialize() {
    // Blocks until the job has noticed the stop request. When no worker is running, Stop returns
    // kSetupNoWorker and the wait is skipped.
    if (Stop() == kSetupOk) {
        while (GetResult() == kSetupBusy) std::this_thread::yield();
    }
    if (m_worker.joinable()) m_worker.join();
    // Entries and transfer object go after the join, since the job holds references to both. The
    // folder setting stays.
    m_entries.clear();
    CloseTransfer();
    return kSetupOk;
}

int SetupFileDownloader::SetUrlList(const std::string& urls, std::string& installerName) {
    const std::vector<std::string> pieces = SplitSetupUrlList(urls);
    // New URLs join those already listed, and one given twice is kept once. The installer name
    // comes from this text alone, not from earlier entries.
    for (const std::string& piece : pieces) AddUrl(piece);
    installerName = SetupInstallerName(pieces).substr(0, kMaxListedName);
    return kSetupOk;
}

int SetupFileDownloader::AddUrl(const std::string& url) {
    // The list must not change during a job: a growing vector moves its entries, and the worker
    // holds a reference and m_current into it.
    if (m_running) return kSetupBusy;
    for (const Entry& entry : m_entries) {
        if (entry.url == url) return kSetupDuplicateUrl;
    }
    Entry entry;
    entry.url = url;
    m_entries.push_back(entry);
    return kSetupOk;
}

int SetupFileDownloader::SetFolder(const std::string& folder) {
    if (m_running) return kSetupBusy;
    m_folder = folder;
    // Remembers that a folder was given at all; the text itself is not examined here.
    m_folderSet = true;
    return kSetupOk;
}

int SetupFileDownloader::Start(Job job) {
    return StartWorker([this, job]() -> int {
        switch (job) {
            case Job::Query: return RunQuery();
            case Job::Check: return RunCheck();
            case Job::Download: return RunDownload();
        }
        return kSetupOk;
    });
}

int SetupFileDownloader::StartQuery() {
    // A query needs no folder, just as the local check below needs no transfer object.
    if (!m_http || m_entries.empty()) return kSetupNotReady;
    return Start(Job::Query);
}

int SetupFileDownloader::StartCheckLocal() {
    if (m_entries.empty() || !m_folderSet) return kSetupNotReady;
    return Start(Job::Check);
}

int SetupFileDownloader::StartDownload(bool resume) {
    if (!m_http || m_entries.empty() || !m_folderSet) return kSetupNotReady;
    // Tested here as well as in StartWorker, because m_resume is read by a running download and
    // must not change under it.
    if (m_running) return kSetupBusy;
    m_resume = resume;
    return Start(Job::Download);
}

int SetupFileDownloader::GetResult() {
    // The thread stays joinable after its job ends, so the result can be read repeatedly until the
    // next start or Uninitialize.
    if (!m_worker.joinable()) return kSetupNoWorker;
    if (m_running) return kSetupBusy;
    return m_result;
}

int SetupFileDownloader::Stop() {
    if (!m_worker.joinable() || !m_running) return kSetupNoWorker;
    // This is a request and does not wait: the caller keeps polling GetResult, and a job that was
    // just finishing may still report its own result.
    RequestStop();
    return kSetupOk;
}

void SetupFileDownloader::GetFileNames(std::vector<std::string>& names) {
    names.clear();
    for (const Entry& entry : m_entries) {
        std::string name;
        SetupFileNameOf(entry.url, name);  // a URL without a plain name lists as empty
        // Nameless URLs keep their place, so index i here matches entry i.
        names.push_back(name.substr(0, kMaxListedName));
    }
}

void SetupFileDownloader::SetDetail(int code, const std::string& fileName, bool withAddress, std::string cause) {
    m_detailCode = code;
    m_detailText = fileName.substr(0, kMaxDetailText);
    m_detailCause = std::move(cause);
    if (withAddress && m_http) m_detailAddress = SetupAddressText(m_http->PrimaryIp());
}

void SetupFileDownloader::SetTransferFailure(const Entry& entry, const std::string& name) {
    // The detail keeps the library's own code, which is finer than the mapped result the job
    // returns.
    const int code = m_http->LastResult();
    SetDetail(code, name, true, entry.url + ": the transfer failed (libcurl result " + std::to_string(code) + ")");
}

void SetupFileDownloader::SetStatusFailure(int status, const Entry& entry, const std::string& name) {
    SetDetail(status, name, true, entry.url + ": the server answered HTTP status " + std::to_string(status));
}

void SetupFileDownloader::SetDownloaded(Entry& entry, std::uint64_t newValue) {
    std::lock_guard<std::mutex> hold(m_progressLock);
    // Replaces this entry's share of the total: with 900 in all, 300 of them from this entry, a
    // new value of 0 leaves 600. The share is contained in the total, so the unsigned subtraction
    // cannot wrap.
    m_downloaded = m_downloaded - entry.downloaded + newValue;
    entry.downloaded = newValue;
}

// Returning false asks the transfer to end; MapTransferResult turns its cancelled result into
// kSetupStopped.
bool SetupFileDownloader::OnProcess(HttpDownloader*) { return !m_stop; }

size_t SetupFileDownloader::OnWrite(HttpDownloader*, const char* data, size_t size) {
    Entry* entry = m_current;
    if (!data || size == 0 || !entry || entry->fd < 0) return 0;
    if (!WriteAll(entry->fd, data, size)) {
        // Returning 0 makes the transfer fail, and the saved errno lets Fetch report the disk's
        // error instead of a network one.
        entry->writeError = errno;
        return 0;
    }
    // Bytes are counted after the whole block is written, because a later resume takes its offset
    // from this count.
    std::lock_guard<std::mutex> hold(m_progressLock);
    m_downloaded += size;
    entry->downloaded += size;
    return size;
}

int SetupFileDownloader::EntryName(const Entry& entry, std::string& name) {
    // Covers a stop that arrives between two files, when no transfer is there to ask OnProcess.
    if (m_stop) return kSetupStopped;
    if (!SetupFileNameOf(entry.url, name)) {
        SetDetail(0, entry.url, false, entry.url + ": the address ends in no plain file name");
        return kSetupNotReady;
    }
    return kSetupOk;
}

int SetupFileDownloader::RunQuery() {
    for (Entry& entry : m_entries) {
        std::string name;
        if (const int r = EntryName(entry, name); r != kSetupOk) return r;
        const int transfer = m_http->Head(EncodeSetupUrl(entry.url).c_str());
        if (transfer != kHttpOk) {
            SetTransferFailure(entry, name);
            return MapTransferResult(transfer);
        }
        if (m_http->ResponseCode() != 200) {
            SetStatusFailure(m_http->ResponseCode(), entry, name);
            return kSetupHttpFailed;
        }
        // An answer without a length leaves the file out of the total; its download is then
        // accepted once a whole 200 answer has arrived.
        const std::int64_t length = m_http->ContentLength();
        std::lock_guard<std::mutex> hold(m_progressLock);
        const std::uint64_t newSize = length >= 0 ? static_cast<std::uint64_t>(length) : 0;
        // The entry's earlier size is taken out first, so a repeated query does not count it
        // twice: a total of 5000 with 2000 from this entry becomes 5500 when the new size is 2500.
        m_total = m_total - (entry.sizeKnown ? entry.size : 0) + newSize;
        entry.size = newSize;
        entry.sizeKnown = length >= 0;
    }
    return kSetupOk;
}

int SetupFileDownloader::RunCheck() {
    // Only reads: the folder's lock is the download's. A missing folder holds no file yet.
    const Folder folder = Folder::Open(m_folder);
    const int folderError = folder.Valid() ? 0 : errno;
    if (folderError != 0 && folderError != ENOENT && folderError != ENOTDIR) {
        SetDetail(folderError, m_folder, false, SetupFileCause(m_folder, folderError));
        return ResultForOpenError(folderError, kSetupOpenFailed);
    }
    for (Entry& entry : m_entries) {
        std::string name;
        if (const int r = EntryName(entry, name); r != kSetupOk) return r;
        struct stat st {};
        // With no folder open, the left side decides and StatIn is not called on an invalid
        // folder.
        if (folderError != 0 || !StatIn(folder, name, st)) {
            const int err = folderError != 0 ? folderError : errno;
            if (err == ENOENT || err == ENOTDIR) {
                // Takes back any count from an earlier run, since the file is no longer there.
                SetDownloaded(entry, 0);
                continue;
            }
            SetFileFailure(err, name);
            return ResultForOpenError(err, kSetupOpenFailed);
        }
        if (S_ISLNK(st.st_mode)) {
            // A link at a setup file's name is never read or written through.
            SetFileFailure(ELOOP, name);
            return kSetupOpenFailed;
        }
        if (!S_ISREG(st.st_mode)) {
            SetFileFailure(EISDIR, name);
            return kSetupSizeFailed;
        }
        // This count becomes the offset of a resuming download.
        SetDownloaded(entry, static_cast<std::uint64_t>(st.st_size));
    }
    return kSetupOk;
}

int SetupFileDownloader::RunDownload() {
    // The folder's one writer for the whole download, every file reached below the held
    // folder without following a link.
    const int held = HoldFolder();
    if (held != kSetupOk) return held;
    const int result = DownloadAll();
    // DownloadAll returns here on success and failure alike, so the folder and its lock are given
    // up either way.
    ReleaseFolder();
    return result;
}

int SetupFileDownloader::DownloadAll() {
    // A fresh download removes the old files before fetching the first. If a removal fails, the
    // count stays for now, and DownloadOne truncates the file and resets it.
    if (!m_resume) {
        for (Entry& entry : m_entries) {
            std::string name;
            if (!SetupFileNameOf(entry.url, name)) continue;
            if (RemoveFileIn(m_held, name)) SetDownloaded(entry, 0);
        }
    }
    for (Entry& entry : m_entries) {
        std::string name;
        SetupFileNameOf(entry.url, name);
        // For a server size of 1000, a local file of 1200 is refused, one of 1000 is skipped
        // without a request, and one of 700 goes on to DownloadOne. Sizes alone are compared, not
        // contents.
        if (m_resume && entry.sizeKnown) {
            if (entry.downloaded > entry.size) {
                SetDetail(0, name, false,
                          FolderPath(name) + ": the file is larger than the server's (" +
                              std::to_string(entry.downloaded) + " > " + std::to_string(entry.size) + " bytes)");
                return kSetupHttpFailed;
            }
            if (entry.downloaded == entry.size) continue;
        }
        const int result = DownloadOne(entry);
        if (result != kSetupOk) return result;
        // A transfer can end well and still be short or long, so the count is checked against the
        // queried size.
        if (entry.sizeKnown && entry.downloaded != entry.size) {
            SetDetail(0, name, false,
                      entry.url + ": the server sent " + std::to_string(entry.downloaded) + " bytes of " +
                          std::to_string(entry.size));
            return kSetupHttpFailed;
        }
    }
    return kSetupOk;
}

int SetupFileDownloader::DownloadOne(Entry& entry) {
    std::string name;
    if (const int r = EntryName(entry, name); r != kSetupOk) return r;
    // A read-only file gets its owner's write permission; a link there is refused, never
    // changed or followed.
    if (!MakeWritableIn(m_held, name)) {
        SetFileFailure(errno, name);
        return kSetupCreateFailed;
    }
    // A file of unknown size cannot be told complete: it is fetched whole again.
    const bool resume = m_resume && entry.sizeKnown && entry.downloaded > 0;
    const int flags = O_RDWR | O_CREAT | (resume ? 0 : O_TRUNC);  // read: see RestartFromZero
    const int fd = OpenFileIn(m_held, name, flags, 0644);
    if (fd < 0) {
        const int err = errno;
        // After a failed open a fresh download clears the name, while a resuming one keeps the
        // partial file for another try. A refused link is left in place.
        if (!m_resume && err != ELOOP) RemoveFileIn(m_held, name);
        SetFileFailure(err, name);
        return ResultForOpenError(err, kSetupCreateFailed);
    }
    if (!resume) SetDownloaded(entry, 0);
    const std::uint64_t offset = resume ? entry.downloaded : 0;
    // OnWrite writes at the descriptor's current position, so a resumed file must first be moved
    // past its existing bytes.
    if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        SetFileFailure(errno, name);
        ::close(fd);
        return kSetupSeekFailed;
    }
    {
        // OnWrite accepts data while m_current is set with an open descriptor, which is the span
        // of the Fetch call.
        std::lock_guard<std::mutex> hold(m_progressLock);
        entry.fd = fd;
        entry.writeError = 0;
        m_current = &entry;
    }
    const int result = Fetch(entry, offset);
    {
        // Forgotten before the close, so that neither OnWrite nor the destructor can touch a
        // descriptor number that may have been reused.
        std::lock_guard<std::mutex> hold(m_progressLock);
        m_current = nullptr;
        entry.fd = -1;
    }
    // A complete file is flushed before success is reported; a failed one skips the wait.
    if (result == kSetupOk) ::fdatasync(fd);
    ::close(fd);
    return result;
}

int SetupFileDownloader::Fetch(Entry& entry, std::uint64_t offset) {
    std::string name;
    SetupFileNameOf(entry.url, name);
    const int transfer = m_http->GetRange(EncodeSetupUrl(entry.url).c_str(), static_cast<std::int64_t>(offset), 0);
    if (transfer != kHttpOk && entry.writeError != 0) {
        // The file took no more bytes (a full disk, a size limit): its cause, not the transfer's.
        SetFileFailure(entry.writeError, name);
        return ResultForOpenError(entry.writeError, kSetupCreateFailed);
    }
    if (transfer != kHttpOk) {
        SetTransferFailure(entry, name);
        return MapTransferResult(transfer);
    }
    const int status = m_http->ResponseCode();
    // 206 is accepted when a later part was asked for; for a request from zero it falls through to
    // the status failure.
    if (status == 206 && offset > 0) return kSetupOk;
    if (status == 200) {
        if (offset > 0) {
            // The server ignored the range: the whole file came after the old bytes.
            const std::uint64_t body = entry.downloaded - offset;
            if (!RestartFromZero(entry.fd, offset, body)) {
                SetFileFailure(errno, name);
                return kSetupCreateFailed;
            }
            SetDownloaded(entry, body);
        }
        return kSetupOk;
    }
    SetStatusFailure(status, entry, name);
    return kSetupHttpFailed;
}

}  // namespace qv
