#include "launcher/ui/dialogs/detail_view.h"

#include "launcher/ui/skin/skin_controls.h"
#include "launcher/ui/skin/skin_listview.h"
#include "launcher/ui/skin/skin_scrollbar.h"

namespace qv::dialogs {
namespace {

constexpr int kControlIds[] = {kDetailDownloaded, kDetailUploaded, kDetailDownloadSpeed, kDetailUploadSpeed,
                               kDetailPeerTab,    kDetailFileTab,  kDetailPeerList,      kDetailFileList,
                               kDetailPeerScroll, kDetailFileScroll};

void SetTab(skin::CSkinTabBtn* tab, int check) {
    if (!tab) return;
    tab->m_check = check;
    tab->Invalidate(true);
}

void Show(win::Window* w, bool shown) {
    if (w) w->ShowWindow(shown ? win::SW_SHOW : win::SW_HIDE);
}

}  // namespace

bool CDlgDetailView::ShowView(win::WindowSystem& system) {
    if (Handle() == win::kNoWindow) {
        if (!CreateDialog(system, m_ownerFrame, win::Rect{0, 0, 1, 1}, "", 0) || InitFailed()) return false;
    }
    ShowWindow(win::SW_SHOW);
    return true;
}

bool CDlgDetailView::BindControls() {
    int index = 0;
    for (int id : kControlIds) AddControlId(index++, id);
    if (!LookUpControls()) return false;
    SetTab(ByIdAs<skin::CSkinTabBtn>(kDetailPeerTab), 0);
    SetTab(ByIdAs<skin::CSkinTabBtn>(kDetailFileTab), 1);
    auto* peers = ByIdAs<skin::CSkinListView>(kDetailPeerList);
    auto* files = ByIdAs<skin::CSkinListView>(kDetailFileList);
    auto* peerBar = ByIdAs<skin::CSkinVScrollBar>(kDetailPeerScroll);
    auto* fileBar = ByIdAs<skin::CSkinVScrollBar>(kDetailFileScroll);
    if (!peers || !files || !peerBar || !fileBar) return false;
    files->SetLeftAlignedColumn(0);
    Show(peers, true);
    Show(files, false);
    peerBar->SetListView(peers);
    fileBar->SetListView(files);
    Show(peerBar, false);
    Show(fileBar, false);
    peers->SetScrollBar(peerBar->Handle());
    peers->UpdateScrollBar();
    files->SetScrollBar(fileBar->Handle());
    files->UpdateScrollBar();
    return true;
}

bool CDlgDetailView::OnInitialized() {
    const auto* layout = static_cast<const skin::DetailViewDlgLayout*>(Layout());
    SizeAndCentre(layout->NormalSize.a, layout->NormalSize.b);
    return true;
}

void CDlgDetailView::ShowPeerTab() {
    m_model.ShowPeerTab();
    SetTab(ByIdAs<skin::CSkinTabBtn>(kDetailPeerTab), 0);
    SetTab(ByIdAs<skin::CSkinTabBtn>(kDetailFileTab), 1);
    if (auto* peers = ByIdAs<skin::CSkinListView>(kDetailPeerList)) {
        Show(peers, true);
        peers->UpdateScrollBar();
    }
    Show(ById(kDetailFileList), false);
    Show(ById(kDetailFileScroll), false);
}

void CDlgDetailView::ShowFileTab() {
    m_model.ShowFileTab();
    SetTab(ByIdAs<skin::CSkinTabBtn>(kDetailPeerTab), 1);
    SetTab(ByIdAs<skin::CSkinTabBtn>(kDetailFileTab), 0);
    Show(ById(kDetailPeerList), false);
    Show(ById(kDetailPeerScroll), false);
    if (auto* files = ByIdAs<skin::CSkinListView>(kDetailFileList)) {
        Show(files, true);
        files->UpdateScrollBar();
    }
}

int CDlgDetailView::SetStatus(const QVUpdaterStatus& status) {
    const DetailStatusTexts t = m_model.SetStatus(status);
    SetText(kDetailDownloaded, t.downloaded);
    SetText(kDetailUploaded, t.uploaded);
    SetText(kDetailDownloadSpeed, t.downloadSpeed);
    SetText(kDetailUploadSpeed, t.uploadSpeed);
    // The HTTP row shows the web-seed texts just kept.
    if (auto* peers = ByIdAs<skin::CSkinListView>(kDetailPeerList)) peers->Invalidate(false);
    return 1;
}

int CDlgDetailView::Refresh() {
    const bool files = m_model.FilesTabActive();
    auto* list = ByIdAs<skin::CSkinListView>(files ? kDetailFileList : kDetailPeerList);
    if (!list) return 0;
    if (!m_model.Refresh()) return 0;
    const int rows = files ? m_model.FileRows() : m_model.PeerRows();
    list->SendMessage(win::LVM_SETITEMCOUNT, win::WPARAM(rows), win::LVSICF_NOINVALIDATEALL | win::LVSICF_NOSCROLL);
    list->SendMessage(win::LVM_REDRAWITEMS, 0, win::LPARAM(rows));
    list->UpdateScrollBar();
    return 1;
}

void CDlgDetailView::Hide() {
    m_model.Hide();
    for (int id : {kDetailPeerList, kDetailFileList})
        if (auto* list = ByIdAs<skin::CSkinListView>(id)) {
            list->DeleteAllItems();
            list->ResetScrollPosition();
        }
    Show(ById(kDetailPeerScroll), false);
    Show(ById(kDetailFileScroll), false);
    ShowWindow(win::SW_HIDE);
    if (System() && System()->IsWindow(m_ownerFrame)) System()->InvalidateRect(m_ownerFrame, nullptr, true);
}

void CDlgDetailView::OnCommand(int id, int code) {
    if (code != win::BN_CLICKED) return;
    switch (id) {
    case kDetailClose: Hide(); break;
    case kDetailFileTab: ShowFileTab(); break;
    case kDetailPeerTab: ShowPeerTab(); break;
    default: break;
    }
}

win::LRESULT CDlgDetailView::OnNotify(const win::NMHDR& header, win::LPARAM lParam, bool& handled) {
    handled = false;
    if (header.code != win::LVN_GETDISPINFOW) return 0;
    const int id = int(header.idFrom);
    if (id != kDetailPeerList && id != kDetailFileList) return 0;
    auto* info = reinterpret_cast<win::NMLVDISPINFO*>(lParam);
    const std::string text = id == kDetailPeerList ? m_model.PeerCell(info->item.iItem, info->item.iSubItem)
                                                   : m_model.FileCell(info->item.iItem, info->item.iSubItem);
    if (info->item.pszText) CopyCellText(text, info->item.pszText, info->item.cchTextMax);
    handled = true;
    return 0;
}

}  // namespace qv::dialogs
