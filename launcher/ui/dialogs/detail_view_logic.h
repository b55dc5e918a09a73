// The transfer detail view's model, apart from its window: the four totals and speeds, the
// web-seed row, and the cell texts of the peer and file lists, all from the copies of the
// updater's lists that Refresh fetches through the launcher's updater binding.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "updater/qvupdater_api.h"

namespace qv::dialogs {

enum DetailViewControl : int {
    kDetailDownloaded = 1079,
    kDetailUploaded = 1080,
    kDetailDownloadSpeed = 1081,
    kDetailUploadSpeed = 1082,
    kDetailPeerTab = 1030,
    kDetailFileTab = 1029,
    kDetailPeerList = 1028,
    kDetailFileList = 1027,
    kDetailPeerScroll = 1086,
    kDetailFileScroll = 1087,
    kDetailClose = 1032,
};
inline constexpr int kDetailColumns = 5;

struct DetailStatusTexts {
    std::string downloaded, uploaded, downloadSpeed, uploadSpeed;
};

class DetailViewModel {
public:
    DetailViewModel();
    ~DetailViewModel();
    DetailViewModel(const DetailViewModel&) = delete;
    DetailViewModel& operator=(const DetailViewModel&) = delete;

    // The totals and speeds; also keeps the web-seed texts of the HTTP row.
    DetailStatusTexts SetStatus(const QVUpdaterStatus& status);

    // A new copy of the active tab's list. True when refreshed; a failing list function
    // (any result but 0 and 6) calls the failure handler and keeps the previous rows.
    bool Refresh();
    // Button 1032 and the frame's hide: the file list copy is given back.
    void Hide();

    bool FilesTabActive() const { return m_filesTab; }
    void ShowFileTab() { m_filesTab = true; }
    void ShowPeerTab() { m_filesTab = false; }

    int PeerRows() const { return m_peerRows; }
    int FileRows() const;
    // Cell texts; empty for cells the view leaves unfilled.
    std::string PeerCell(int row, int column) const;
    std::string FileCell(int row, int column) const;

    // What a failed list function does: the transfer stops and the updater's error is shown.
    // Tests replace it.
    std::function<void(int result)> onListFailure;

private:
    mutable std::mutex m_listLock;
    QVUpdaterFileList m_fileList{};
    QVUpdaterPeerList m_peerList{};
    int m_peerRows = 1;
    bool m_filesTab = false;
    std::string m_webSeedRateText;
    std::string m_webSeedBytesText;
};

// "<size>/<IDS_SEC>" of a rate; a negative rate shows as 0.
std::string FormatRate(std::int32_t bytesPerSecond);
// Copies text into a list view's text buffer, cut to its capacity (with the terminator).
void CopyCellText(const std::string& text, char* buffer, int capacity);

// The default failure handling: the state machine goes to its stop state; unless an error is
// already pending, the record is the updater's (category 2, the result, its error log and
// error file name); it is shown.
void ReportDetailListFailure(int result);

}  // namespace qv::dialogs
