/*
 * Turns the updater's status record and copies of its peer and file lists into the strings the
 * detail view shows. Refresh swaps the copy behind the active tab and the cell methods read single
 * cells out of it. m_listLock guards both copies and the web-seed texts, which SetStatus leaves
 * for row 0 of PeerCell. A failed fetch goes to onListFailure, which by default stops the state
 * machine and shows the error.
 */
#include "launcher/ui/dialogs/detail_view_logic.h"

#include <cstring>

#include "common/util/progress_text.h"
#include "launcher/core/error_record.h"
#include "launcher/core/message_table.h"
#include "launcher/core/state_machine.h"
#include "launcher/core/updater_binding.h"

namespace qv::dialogs {

namespace {

bool ListCallSucceeded(int result) { return result == 0 || result == 6; }

std::string Labelled(const char* key, const std::string& value) { return LookupMessage(key) + " : " + value; }

// Clamps before the unsigned conversion; a rate of -1 would otherwise become 18446744073709551615.
std::uint64_t NonNegative(std::int32_t value) { return value < 0 ? 0 : std::uint64_t(value); }

}  // namespace

std::string FormatRate(std::int32_t bytesPerSecond) {
    return FormatByteSize(NonNegative(bytesPerSecond)) + "/" + LookupMessage("IDS_SEC");
}

void CopyCellText(const std::string& text, char* buffer, int capacity) {
    // A capacity of 0 would turn capacity - 1 into a huge size_t and lift the limit on the copy. A
    // capacity of 8 takes at most 7 bytes and keeps one for the terminator.
    if (!buffer || capacity <= 0) return;
    const std::size_t n = std::min(text.size(), std::size_t(capacity - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

void ReportDetailListFailure(int result) {
    CStateMachine::Instance().ChangeState(kStateStop, 0);
    ErrorRecord& record = ErrorRecord::Instance();
    // An error already pending is kept, so the earlier cause is the one shown.
    if (!record.Pending()) {
        const char* log = bound::GetErrorLog();
        const char* file = bound::GetErrorFileName();
        record.Set(kErrorUpdater, result, log ? log : "", file ? file : "");
    }
    record.Show();
}

DetailViewModel::DetailViewModel() : onListFailure(ReportDetailListFailure) {}

namespace {

// Gives a list copy back to the updater; an empty copy needs no call.
void ClearFiles(QVUpdaterFileList& list) {
    if (list.m_items || list.m_count) bound::ClearFileList(&list);
}
void ClearPeers(QVUpdaterPeerList& list) {
    if (list.m_items || list.m_count) bound::ClearPeerList(&list);
}

}  // namespace

DetailViewModel::~DetailViewModel() {
    ClearFiles(m_fileList);
    ClearPeers(m_peerList);
}

DetailStatusTexts DetailViewModel::SetStatus(const QVUpdaterStatus& status) {
    DetailStatusTexts texts;
    texts.downloaded = Labelled("IDS_DOWNLOADED", FormatByteSize(status.m_downloaded));
    texts.uploaded = Labelled("IDS_UPLOADED", FormatByteSize(status.m_uploaded));
    texts.downloadSpeed = Labelled("IDS_DOWNLOAD_SPEED", FormatRate(status.m_downloadRate));
    texts.uploadSpeed = Labelled("IDS_UPLOAD_SPEED", FormatRate(status.m_uploadRate));
    // PeerCell reads only the two web-seed texts, so the totals are built before the lock is
    // taken.
    std::lock_guard<std::mutex> lock(m_listLock);
    m_webSeedRateText = FormatRate(status.m_httpDownloadRate);
    m_webSeedBytesText = FormatByteSize(status.m_httpDownloaded);
    return texts;
}

bool DetailViewModel::Refresh() {
    int result = 0;
    {
        // The lock ends with this block, before onListFailure runs: std::mutex is not recursive,
        // and a handler calling Hide or FileRows would lock it a second time.
        std::lock_guard<std::mutex> lock(m_listLock);
        if (m_filesTab) {
            // The old copy goes back first, because the fetch fills the same struct and the
            // pointer needed to release it could be lost.
            ClearFiles(m_fileList);
            result = bound::GetFileList(&m_fileList);
            if (ListCallSucceeded(result)) return true;
        } else {
            ClearPeers(m_peerList);
            result = bound::GetPeerList(&m_peerList);
            if (ListCallSucceeded(result)) {
                // Row 0 is the HTTP row, so 3 peers make 4 rows and an empty list still makes 1.
                m_peerRows = (m_peerList.m_count > 0 ? m_peerList.m_count : 0) + 1;
                return true;
            }
        }
    }
    if (onListFailure) onListFailure(result);
    return false;
}

// The peer copy stays until the next peer Refresh or the destructor.
void DetailViewModel::Hide() {
    std::lock_guard<std::mutex> lock(m_listLock);
    ClearFiles(m_fileList);
}

int DetailViewModel::FileRows() const {
    std::lock_guard<std::mutex> lock(m_listLock);
    return m_fileList.m_items && m_fileList.m_count > 0 ? m_fileList.m_count : 0;
}

std::string DetailViewModel::PeerCell(int row, int column) const {
    std::lock_guard<std::mutex> lock(m_listLock);
    if (row == 0) {
        switch (column) {
        case 0: return "HTTP Download";
        case 3: return m_webSeedRateText;
        case 4: return m_webSeedBytesText;
        default: return {};
        }
    }
    // Peers start at row 1: with 3 of them, row 3 reads m_items[2] and row 4 is empty.
    if (row < 1 || !m_peerList.m_items || row > m_peerList.m_count) return {};
    const QVUpdaterPeerInfo* peer = m_peerList.m_items[row - 1];
    if (!peer) return {};
    switch (column) {
    case 0: return peer->m_address ? peer->m_address : "";
    case 1: return FormatRate(peer->m_rateB);
    case 2: return FormatByteSize(peer->m_uploaded);
    case 3: return FormatRate(peer->m_rateA);
    case 4: return FormatByteSize(peer->m_downloaded);
    default: return {};
    }
}

std::string DetailViewModel::FileCell(int row, int column) const {
    std::lock_guard<std::mutex> lock(m_listLock);
    // The file list has no extra row, so the row is the index itself and must stay below the
    // count.
    if (row < 0 || !m_fileList.m_items || row >= m_fileList.m_count) return {};
    const QVUpdaterFileInfo* file = m_fileList.m_items[row];
    if (!file) return {};
    switch (column) {
    case 0: return file->m_path ? file->m_path : "";
    case 1: return FormatByteSize(file->m_size);
    case 2: return FormatByteSize(file->m_done);
    case 3: return std::to_string(ComputePercent(file->m_done, file->m_size)) + " %";
    case 4: return std::to_string(file->m_extra);
    default: return {};
    }
}

}  // namespace qv::dialogs
