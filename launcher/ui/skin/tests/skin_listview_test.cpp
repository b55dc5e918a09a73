// The skinned list view on the headless backend: paging, lines, the thumb and the wheel with its
// attached vertical bar (including the guarded wheel settings and the bottom of a short list),
// rows drawn from the skin (fill, lines, alignment, red cells, the flat header), owner data of
// 0, 1 and 100,000 rows asked for visible cells only, notifications, and destruction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/ui/skin/skin_listview.h"
#include "launcher/ui/skin/skin_scrollbar.h"
#include "launcher/ui/skin/skin_widgets.h"
#include "launcher/ui/skin/tests/control_record.h"
#include "platform/window/headless.h"

namespace qv::skin {
namespace {

using namespace qv::win;

constexpr Colorref kBack = 0x00302010;  // ARGB 0xFF102030
constexpr Argb kBackArgb = 0xFF102030;
constexpr Argb kLine = 0xFF00FF00;
constexpr Argb kText = 0xFFFFFFFF;
constexpr Argb kHeaderBack = 0xFF800080;
constexpr Argb kHeaderText = 0xFFFFFF00;

// A dialog that reflects notifications to its controls, records the list's notifications and
// answers LVN_GETDISPINFOW with "r<row>c<column>".
class ListDialog : public Window {
public:
    std::vector<std::string> notes;
    int dispInfos = 0;
    std::string longText;  // when set, the answer to every request
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == WM_NOTIFY) {
            const auto* h = reinterpret_cast<const NMHDR*>(l);
            if (h->code == LVN_GETDISPINFOW) {
                auto* d = reinterpret_cast<NMLVDISPINFO*>(l);
                ++dispInfos;
                const std::string t = longText.empty()
                                          ? "r" + std::to_string(d->item.iItem) + "c" + std::to_string(d->item.iSubItem)
                                          : longText;
                const std::size_t n = std::min(t.size(), static_cast<std::size_t>(d->item.cchTextMax - 1));
                t.copy(d->item.pszText, n);
                d->item.pszText[n] = '\0';
            } else if (h->code == LVN_ITEMCHANGED) {
                const auto* n = reinterpret_cast<const NMLISTVIEW*>(l);
                notes.push_back("changed " + std::to_string(n->iItem) + (n->uNewState & LVIS_SELECTED ? " on" : " off"));
            } else if (h->code == NM_CLICK) {
                notes.push_back("click " + std::to_string(reinterpret_cast<const NMLISTVIEW*>(l)->iItem));
            }
        }
        return ReflectOrDefWindowProc(msg, w, l);
    }
};

class SkinListView : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dialog.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 300, 200), "", WS_VISIBLE));
    }
    void TearDown() override { SetWheelScrollLines(3); }

    // A list at (10, 10), 200 wide and 20 + 4 x 13 high (a header and four rows), with three
    // columns of 60, 80 and 60 pixels, and a vertical bar beside it.
    CSkinListView* Make(bool ownerData, int height = 72) {
        auto r = qvtest::ControlRecord<SkinListViewInfo>(1027, dialog, Rect::FromXYWH(10, 10, 200, height));
        r.BackColor = kBack;
        r.FontColor = kText;
        r.LineColor = kLine;
        r.IsOwnerData = ownerData ? 1 : 0;
        r.Font = &font;
        r.Columns = {{"Path", 60}, {"Size", 80}, {"Done", 60}};
        r.HeaderBackColor = kHeaderBack;
        r.HeaderFontColor = kHeaderText;
        r.HeaderFont = &font;
        auto* list = new CSkinListView();
        EXPECT_TRUE(list->CreateFromSkin(&r));
        SkinScrollBarInfo b;
        b.Id = 1087;
        b.Parent = dialog.Handle();
        b.System = &ws;
        b.Normal = Rect::FromXYWH(210, 10, 10, height);
        b.Images[0] = gfx::Image::Solid(10, 10, 0xFFFF0000);
        b.Images[1] = gfx::Image::Solid(10, 10, 0xFF00FF00);
        b.Images[2] = gfx::Image::Solid(10, 1, 0xFF404040);
        b.Images[3] = gfx::Image::Solid(10, 10, 0xFF0000FF);
        bar = new CSkinVScrollBar();
        EXPECT_TRUE(bar->CreateFromSkin(&b));
        bar->SetListView(list);
        list->SetScrollBar(bar->Handle());
        return list;
    }
    void VScroll(CSkinListView* list, UINT code, int pos = 0) {
        list->SendMessage(WM_VSCROLL, MAKEWPARAM(code, static_cast<unsigned>(pos)), 0);
    }
    int BarPos() const { return bar->ScrollInfo().nPos; }
    Argb At(int x, int y) { return backend.PixelAt(ws, dialog.Handle(), x, y); }
    // Whether any pixel of the area (dialog coordinates) is near the colour (text is smoothed).
    bool AnyPixel(Rect area, Argb colour) {
        auto near = [](Argb a, Argb b) {
            for (int shift : {0, 8, 16}) {
                const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
                if (d > 0x50 || d < -0x50) return false;
            }
            return true;
        };
        for (int y = area.top; y < area.bottom; ++y)
            for (int x = area.left; x < area.right; ++x)
                if (near(At(x, y), colour)) return true;
        return false;
    }
    // The leftmost x of the area whose pixel is not the back colour, -1 when none.
    int FirstInk(Rect area) {
        for (int x = area.left; x < area.right; ++x)
            for (int y = area.top; y < area.bottom; ++y)
                if (At(x, y) != kBackArgb && At(x, y) != kLine) return x;
        return -1;
    }

    HeadlessBackend backend;
    WindowSystem ws{backend};
    ListDialog dialog;
    gfx::Font font{"DejaVu Sans", 10};
    CSkinVScrollBar* bar = nullptr;
};

TEST_F(SkinListView, PagesLinesAndTheBarFollowTheTopRow) {
    CSkinListView* list = Make(true);
    EXPECT_EQ(list->GetControlType(), SKIN_TYPE_LISTVIEW);
    EXPECT_EQ(list->RowHeight(), CSkinListView::kRowHeight) << "asked for once at creation";
    EXPECT_EQ(list->CountPerPage(), 4);
    list->SetItemCount(10);
    list->UpdateScrollBar();
    EXPECT_TRUE(bar->IsWindowVisible());
    EXPECT_EQ(bar->ScrollInfo().nMin, 0);
    EXPECT_EQ(bar->ScrollInfo().nMax, 6);

    struct Step {
        UINT code;
        int pos;
        int top;  // the list's top row afterwards (the bar shows the same)
    };
    const Step steps[] = {
        {SB_PAGEDOWN, 0, 4}, {SB_PAGEDOWN, 0, 6},  // only two rows were left
        {SB_PAGEUP, 0, 2},   {SB_LINEDOWN, 0, 3},  {SB_LINEDOWN, 0, 4}, {SB_LINEDOWN, 0, 5},
        {SB_LINEDOWN, 0, 6}, {SB_LINEDOWN, 0, 6},  // swallowed on the last page
        {SB_LINEUP, 0, 5},   {SB_TOP, 0, 0},       {SB_LINEUP, 0, 0},   {SB_BOTTOM, 0, 6},
        {SB_THUMBTRACK, 1, 1}, {SB_THUMBPOSITION, 1, 1},
    };
    for (const Step& s : steps) {
        VScroll(list, s.code, s.pos);
        EXPECT_EQ(list->GetTopRow(), s.top) << "code " << s.code;
        EXPECT_EQ(list->TopIndex(), s.top) << "the rows shown, code " << s.code;
        if (s.code != SB_THUMBTRACK) {
            EXPECT_EQ(BarPos(), s.top) << "code " << s.code;
        }
    }

    // The content shrinks below a page: the bar goes, the top row is 0.
    list->SetItemCount(3);
    list->UpdateScrollBar();
    EXPECT_FALSE(bar->IsWindowVisible());
    EXPECT_EQ(list->GetTopRow(), 0);
    EXPECT_EQ(BarPos(), 0);
    // The bottom of a list shorter than a page is row 0, never a negative row.
    VScroll(list, SB_BOTTOM);
    EXPECT_EQ(list->GetTopRow(), 0);
    VScroll(list, SB_PAGEDOWN);
    EXPECT_EQ(list->GetTopRow(), 0);
}

TEST_F(SkinListView, ThumbDragScrollsTheRows) {
    CSkinListView* list = Make(true);
    list->SetItemCount(10);
    list->UpdateScrollBar();
    // Bar of 72: arrows 10 high, track 10..62, thumb 10: position 6 puts it at 52.
    backend.MouseDown(ws, bar->Handle(), {5, 12});
    backend.MouseMove(ws, bar->Handle(), {5, 61});
    EXPECT_EQ(list->TopIndex(), 6);
    backend.MouseUp(ws, bar->Handle(), {-20, 61});
    EXPECT_EQ(list->GetTopRow(), 6);
    EXPECT_EQ(BarPos(), 6);
    EXPECT_EQ(bar->ThumbRect().top, 52);
}

TEST_F(SkinListView, WheelStepsForEveryWheelSetting) {
    struct Case {
        int delta;
        UINT lines;
        int rows;
    };
    const Case cases[] = {
        {120, 3, 3},    {120, 1, 1},   {-120, 3, -3}, {240, 3, 6},  {60, 3, 1},  // 40 per row
        {120, 0, 0},                                                              // no scrolling
        {120, WHEEL_PAGESCROLL, 4}, {-240, WHEEL_PAGESCROLL, -8}, {60, WHEEL_PAGESCROLL, 0},
        {120, 200, 120},  // more lines than units: one row a unit
    };
    for (const Case& c : cases)
        EXPECT_EQ(CSkinListView::WheelRows(c.delta, c.lines, 4), c.rows) << c.delta << " " << c.lines;

    CSkinListView* list = Make(true);
    list->SetItemCount(20);
    list->UpdateScrollBar();
    const Point inside{50, 40};
    SetWheelScrollLines(3);
    backend.Wheel(ws, list->Handle(), inside, -120);
    EXPECT_EQ(list->GetTopRow(), 3);
    backend.Wheel(ws, list->Handle(), inside, 120);
    EXPECT_EQ(list->GetTopRow(), 0);
    SetWheelScrollLines(0);
    backend.Wheel(ws, list->Handle(), inside, -120);
    EXPECT_EQ(list->GetTopRow(), 0);
    SetWheelScrollLines(WHEEL_PAGESCROLL);
    for (int i = 0; i < 5; ++i) backend.Wheel(ws, list->Handle(), inside, -120);
    EXPECT_EQ(list->GetTopRow(), 16) << "a page a notch, held at the last page";
    EXPECT_EQ(list->TopIndex(), 16);
    EXPECT_EQ(BarPos(), 16);
    SetWheelScrollLines(1000);
    backend.Wheel(ws, list->Handle(), inside, 1);
    EXPECT_EQ(list->GetTopRow(), 15);
}

TEST_F(SkinListView, RowsAndHeaderPaintFromTheSkin) {
    CSkinListView* list = Make(false);
    EXPECT_EQ(list->AddRow({"a", "middle", "x"}), 0);
    EXPECT_EQ(list->AddRow({"b", "middle", "x"}), 1);
    EXPECT_EQ(list->AddRow({"c", "middle", "x"}), 2);
    list->SetLeftAlignedColumn(0);
    list->MarkCell(1, 2);
    list->MarkCell(1, 1);  // the row's first pair counts
    list->SelectRow(2);
    ws.ProcessPending();
    // Rows start under the 20-pixel header: row 0 is y 30..43 in the dialog.
    EXPECT_EQ(At(15, 30), kLine) << "line along the top of a cell";
    EXPECT_EQ(At(15, 42), kLine) << "line along the bottom";
    EXPECT_EQ(At(205, 35), kBackArgb) << "right of the last column: the back colour";
    EXPECT_EQ(At(15, 56), kLine) << "a selected row looks like the others";
    EXPECT_EQ(At(15, 70), kBackArgb) << "below the rows";
    // Column 0 is drawn from its left edge, column 1 centred.
    const int left = FirstInk({10, 31, 70, 42});
    EXPECT_GE(left, 10);
    EXPECT_LE(left, 13);
    EXPECT_GT(FirstInk({70, 31, 150, 42}), 85);
    // Row 1: column 2 in red, columns 0 and 1 in the font colour; row 0 without red.
    EXPECT_TRUE(AnyPixel({150, 44, 210, 55}, CSkinListView::kMarkColor));
    EXPECT_FALSE(AnyPixel({70, 44, 150, 55}, CSkinListView::kMarkColor));
    EXPECT_TRUE(AnyPixel({70, 44, 150, 55}, kText));
    EXPECT_FALSE(AnyPixel({150, 31, 210, 42}, CSkinListView::kMarkColor));
    EXPECT_EQ(list->MarkedColumn(1), 2);
    // The header: flat background, names in the header colour.
    EXPECT_EQ(At(12, 11), kHeaderBack);
    EXPECT_TRUE(AnyPixel({10, 12, 70, 28}, kHeaderText));
    EXPECT_TRUE(AnyPixel({150, 12, 210, 28}, kHeaderText));

    // Dragging the divider after column 0 (x 60 in the header) to 100 widens it: column 1 follows.
    const HWND header = static_cast<HWND>(list->SendMessage(LVM_GETHEADER));
    backend.MouseDown(ws, header, {60, 10});
    backend.MouseMove(ws, header, {100, 10});
    backend.MouseUp(ws, header, {100, 10});
    Rect r;
    list->Header().SendMessage(HDM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r));
    EXPECT_EQ(r.left, 100);
    EXPECT_GT(FirstInk({110, 31, 190, 42}), 125) << "column 1 is centred in its new place";
}

TEST_F(SkinListView, OwnerDataAsksForVisibleCellsOnly) {
    struct Case {
        int rows;
        bool barShown;
    };
    for (const Case k : {Case{0, false}, Case{1, false}, Case{100000, true}}) {
        SCOPED_TRACE(k.rows);
        CSkinListView* list = Make(true);
        std::vector<int> asked;  // rows asked for
        list->SetCellText([&](int row, int column, std::string& text) {
            asked.push_back(row);
            text = "r" + std::to_string(row) + "c" + std::to_string(column);
        });
        list->SetItemCount(k.rows);
        list->UpdateScrollBar();
        EXPECT_EQ(list->StoredRows(), 0u) << "an owner-data list keeps no rows";
        EXPECT_EQ(bar->IsWindowVisible(), k.barShown);
        ws.ProcessPending();
        const std::size_t visible = static_cast<std::size_t>(std::min(k.rows, 4));
        EXPECT_EQ(asked.size(), visible * 3) << "three columns of each visible row";
        for (int row : asked) EXPECT_LT(row, 4);
        asked.clear();
        VScroll(list, SB_BOTTOM);
        list->Invalidate();
        ws.ProcessPending();
        EXPECT_EQ(list->GetTopRow(), std::max(0, k.rows - 4));
        EXPECT_EQ(asked.size(), visible * 3);
        for (int row : asked) EXPECT_GE(row, std::max(0, k.rows - 4));
        if (k.rows == 100000) {
            // Thumb positions above 32767 do not fit the scroll message's word; the list takes
            // them whole from its bar (the bar: 72 high, track 10..62, thumb 10).
            VScroll(list, SB_TOP);
            backend.MouseDown(ws, bar->Handle(), {5, 12});
            backend.MouseMove(ws, bar->Handle(), {5, 33});  // thumb top 31: 50 percent
            EXPECT_EQ(list->GetTopRow(), 49998);
            EXPECT_EQ(list->TopIndex(), 49998);
            backend.MouseMove(ws, bar->Handle(), {5, 61});  // held at the end: 100 percent
            backend.MouseUp(ws, bar->Handle(), {-20, 61});
            EXPECT_EQ(list->GetTopRow(), 99996);
            EXPECT_EQ(list->TopIndex(), 99996);
            EXPECT_EQ(BarPos(), 99996);
        }
        std::string text;
        list->GetCellText(k.rows - 1, 2, text);
        EXPECT_EQ(text, k.rows ? "r" + std::to_string(k.rows - 1) + "c2" : "");
        list->DestroyWindow();
        bar->DestroyWindow();
    }
}

TEST_F(SkinListView, WithoutACallbackTheParentGivesTheTexts) {
    CSkinListView* list = Make(true);
    list->SetItemCount(2);
    ws.ProcessPending();
    EXPECT_EQ(dialog.dispInfos, 6);
    std::string text;
    LVITEMTEXT request{1, &text};
    list->SendMessage(LVM_GETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&request));
    EXPECT_EQ(text, "r1c1");
    dialog.longText.assign(5000, 'z');  // more than the request's buffer: cut, never overrun
    list->GetCellText(0, 0, text);
    EXPECT_EQ(text.size(), 1023u);
    list->GetCellText(7, 0, text);
    EXPECT_EQ(text, "") << "no such row";
}

TEST_F(SkinListView, SelectionNotifiesTheParent) {
    CSkinListView* list = Make(false);
    for (const char* name : {"C:", "D:", "E:"}) list->AddRow({name, "1 GB", "2 GB"});
    backend.Click(ws, list->Handle(), {30, 20 + 13 + 5});  // row 1
    EXPECT_EQ(list->GetSelectedRow(), 1);
    EXPECT_EQ(list->SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);
    list->SelectRow(2);
    backend.Click(ws, list->Handle(), {30, 65});  // below the rows: nothing selected
    EXPECT_EQ(dialog.notes, (std::vector<std::string>{"changed 1 on", "click 1", "changed 1 off", "changed 2 on",
                                                      "changed 2 off", "click -1"}));
    EXPECT_EQ(list->GetSelectedRow(), -1);
    EXPECT_EQ(list->AddRow({}), 3) << "an empty row is a row";
}

TEST_F(SkinListView, DestroyingTheDialogFreesListHeaderAndBar) {
    RegisterSkinWidgets();
    SkinControlFactory make = FindSkinControlFactory("ListView");
    ASSERT_NE(make, nullptr);
    CSkinBase* base = make();
    EXPECT_FALSE(base->CreateFromSkin(nullptr));
    delete base;
    CSkinListView* list = Make(false);
    list->AddRow({"a", "b", "c"});
    list->MarkCell(0, 1);
    const HWND h = list->Handle(), header = list->Header().Handle(), b = bar->Handle();
    ASSERT_TRUE(ws.IsWindow(header));
    EXPECT_EQ(ws.GetParent(header), h);
    dialog.DestroyWindow();  // the list, its header and the bar go; leaks show under the sanitizer
    EXPECT_FALSE(ws.IsWindow(h));
    EXPECT_FALSE(ws.IsWindow(header));
    EXPECT_FALSE(ws.IsWindow(b));
}

}  // namespace
}  // namespace qv::skin
