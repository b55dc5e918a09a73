// The skinned table: a report-mode list view whose rows it draws flat from the skin (cells in
// the back colour with a line above and below, one font and text colour, one column optionally
// left-aligned, single cells optionally in red) under a header repainted flat. It has no
// scroll bars of its own: the owning dialog attaches a skinned vertical bar, and the list keeps
// its own count of the top row in step with that bar.
//
// Content. A list made from a skin element with IsOwnerData holds no rows: SetItemCount gives
// the number of rows and each visible cell's text is asked for while the row is drawn, through
// the cell-text callback when one is set, else with LVN_GETDISPINFOW to the parent. Other
// lists hold rows added with AddRow.
//
// Notifications to the parent (WM_NOTIFY): LVN_ITEMCHANGED when the selected row changes
// (NMLISTVIEW, uNewState LVIS_SELECTED for the new row), NM_CLICK and NM_DBLCLK with the row
// under the pointer (-1: none), LVN_GETDISPINFOW as above. Selected rows look like all others.
//
// The list belongs to its window (deleted with its last message); the header is a member.
#pragma once

#include <string>
#include <vector>

#include "launcher/ui/skin/skin_control.h"
#include "platform/window/controls.h"
#include "platform/window/gfx.h"

namespace qv::skin {

// The list's header, painted flat: the background colour, each column's name centred in the
// header font and colour. Without a font it shows only its background.
class CSkinHeaderCtrl final : public win::HeaderWindow {
public:
    void SetLook(Argb back, Argb text, const gfx::Font* font);
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

private:
    void Paint(gfx::Canvas& canvas);
    Argb m_back = 0, m_text = 0;
    const gfx::Font* m_font = nullptr;
};

class CSkinListView final : public win::ListViewWindow, public CSkinBase {
public:
    static constexpr int kRowHeight = 13;
    static constexpr Argb kMarkColor = 0xFFFF0000;

    CSkinListView();

    SkinControlType GetControlType() const override { return SKIN_TYPE_LISTVIEW; }
    win::Window* GetControlWindow() override { return this; }
    // Takes a SkinListViewInfo: colours, font, owner-data flag, the header's look and the
    // columns (each with its width; -1 leaves the width to the list).
    bool CreateFromSkin(SkinControlInfo* record) override;
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

    // ---- content ----
    // Owner data: the number of rows (negative counts as 0). Call UpdateScrollBar after it.
    void SetItemCount(int count);
    // Owner data: fills a cell's text (the string comes in empty); called for visible cells only.
    void SetCellText(CellTextFn fn) { SetCellTextCallback(std::move(fn)); }
    // A list that is not owner data: appends a row of cells; returns its index (-1 refused).
    int AddRow(const std::vector<std::string>& cells);
    void DeleteAllItems();

    // ---- selection ----
    int GetSelectedRow() const { return SelectedRow(); }
    void SelectRow(int row);  // -1: none

    // ---- look ----
    void SetLeftAlignedColumn(int index) { m_leftAligned = index; }  // -1: none
    // Draws the cell in red. Pairs are never removed; for a row marked twice the first counts.
    void MarkCell(int row, int column);
    // The marked column of a row, -1 when the row has none.
    int MarkedColumn(int row) const;

    // ---- scrolling with the attached vertical bar ----
    // Stores the bar (a CSkinVScrollBar's window; kNoWindow detaches) and updates it.
    void SetScrollBar(win::HWND bar);
    win::HWND ScrollBar() const { return m_bar; }
    // After the content changed: with more rows than a page the bar shows the range
    // 0 .. rows - page and the top row, otherwise it is hidden and the top row is 0.
    void UpdateScrollBar();
    void ResetScrollPosition();
    int GetTopRow() const { return m_topRow; }
    void SetTopRow(int row, bool redraw);

    // Rows one wheel turn of delta moves (positive: up), for the desktop's wheel lines setting:
    // 120 / lines per row; 0 lines scroll nothing, WHEEL_PAGESCROLL a page per notch, more
    // than 120 lines one row per unit of delta (the platform divided by zero in these cases).
    static int WheelRows(int delta, win::UINT lines, int perPage);

protected:
    void OnFinalMessage(win::HWND) override { delete this; }

private:
    void OnVScroll(win::UINT code, int position);
    void ScrollUp(int n);
    void ScrollDown(int n);
    void BarToTop();
    void DrawRow(const win::DRAWITEMSTRUCT& d);

    Colorref m_backColor = 0;
    Argb m_fontColor = 0xFF000000;
    Argb m_lineColor = 0xFF000000;
    bool m_ownerData = false;
    const gfx::Font* m_font = nullptr;
    std::vector<SkinListColumn> m_columns;
    CSkinHeaderCtrl m_header;
    win::HWND m_bar = win::kNoWindow;
    int m_topRow = 0;
    int m_rowHeight = 0;
    int m_leftAligned = -1;
    std::vector<int> m_markRows, m_markColumns;
    std::string m_text;  // the cell buffer every row's drawing reuses
};

// Adds ListView to the loader's control kinds.
void RegisterSkinListView();

}  // namespace qv::skin
