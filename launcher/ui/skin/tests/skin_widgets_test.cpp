// The skinned button, check box, two-line label and edit field on the headless backend: frames
// chosen by state (probed on the painted surface), clicks and swallowed releases, the narrowed
// rectangle, the cached background, the label's second line, the edit's skin colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <string>
#include <vector>

#include "launcher/ui/skin/skin_widgets.h"
#include "launcher/ui/skin/tests/control_record.h"
#include "platform/window/headless.h"

namespace qv::skin {
namespace {

using namespace qv::win;

// A frame's index doubles as the index of its colour, and the four colours differ, so one probed
// pixel tells which frame was painted.
constexpr Argb kFrameColours[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFF808080};
constexpr Argb kDialogBack = 0xFF101010;

// A strip of four 10x8 frames in four colours; with a hole, the left half of every frame is
// transparent, so the background under the control shows there.
ImagePtr Strip(bool hole = false) {
    // Four frames of 10 pixels side by side: frame 3 covers x 30 to 39.
    gfx::Bitmap b(40, 8);
    {
        gfx::Canvas c(b);
        // With a hole, frame i is filled only from its sixth column on: frame 2 paints x 25 to 29
        // and leaves 20 to 24 transparent.
        for (int i = 0; i < 4; ++i) c.FillRect(Rect::FromXYWH(i * 10 + (hole ? 5 : 0), 0, hole ? 5 : 10, 8), kFrameColours[i]);
    }
    return b.ToImage();
}

// A dialog that reflects notifications to its controls and records its commands.
class Dialog : public Window {
public:
    std::vector<int> clicks;
    std::function<void(int)> onClick;
    Argb back = kDialogBack;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        // The click is recorded and onClick runs while the control is still sending its
        // notification, so a callback sees the control as its parent would at that moment. The
        // message is then reflected like the rest.
        if (msg == WM_COMMAND && HIWORD(w) == BN_CLICKED) {
            clicks.push_back(LOWORD(w));
            if (onClick) onClick(LOWORD(w));
        }
        // WPARAM carries a gfx::Canvas pointer here, not a device context handle. Returning 1
        // reports the background as erased, so the default handling doesn't run.
        if (msg == WM_ERASEBKGND) {
            reinterpret_cast<gfx::Canvas*>(w)->FillRect(GetClientRect(), back);
            return 1;
        }
        return ReflectOrDefWindowProc(msg, w, l);
    }
};

class SkinWidgets : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can rely on the dialog's
    // handle.
    void SetUp() override { ASSERT_TRUE(dialog.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 200, 120), "", WS_VISIBLE)); }
    template <class Record>
    Record Head(int id, Rect normal) {
        return qvtest::ControlRecord<Record>(id, dialog, normal);
    }
    // Coordinates are relative to the dialog: for a control placed at (10, 20), its own point (5,
    // 5) is At(15, 25).
    Argb At(int x, int y) { return backend.PixelAt(ws, dialog.Handle(), x, y); }

    // The declaration order matters: ws is built on backend, and members are destroyed in reverse,
    // so the dialog goes first and the backend last.
    HeadlessBackend backend;
    WindowSystem ws{backend};
    Dialog dialog;
};

TEST_F(SkinWidgets, ButtonShowsTheFrameOfItsState) {
    // The width covers all four frames and doesn't divide evenly: 101 / 4 gives a control 25
    // pixels wide, while the height stays 30.
    auto rec = Head<SkinButtonInfo>(1017, Rect::FromXYWH(10, 20, 101, 30));
    rec.Image = Strip();
    auto* button = new CSkinButton();
    ASSERT_TRUE(button->CreateFromSkin(&rec));
    EXPECT_EQ(rec.Normal, Rect::FromXYWH(10, 20, 25, 30)) << "the record is narrowed to one frame";
    EXPECT_EQ(ws.GetRectInParent(button->Handle()), Rect::FromXYWH(10, 20, 25, 30));
    EXPECT_EQ(button->GetControlType(), SKIN_TYPE_BUTTON);
    const HWND h = button->Handle();
    // The first point is relative to the button, the second to the dialog, matching the window
    // each is sent to.
    const Point in{5, 5}, out{150, 100};
    struct Step {
        const char* what;
        std::function<void()> act;
        // Both the expected State() and the index of the colour expected on the surface.
        int state;
        // The running total of clicks since the test began, not those of this step alone.
        std::size_t clicks;
    };
    // The steps build on each other, so their order can't change. A release inside returns to
    // frame 0, not to the hover frame, although the pointer hasn't left; the next move brings
    // frame 1 back. The last step sends a bare release straight to the window: with no hover or
    // press before it, no click is counted.
    const Step steps[] = {
        {"new", [] {}, 0, 0},
        {"pointer over it", [&] { backend.MouseMove(ws, h, in); }, 1, 0},
        {"pressed", [&] { backend.MouseDown(ws, h, in); }, 2, 0},
        {"released inside", [&] { backend.MouseUp(ws, h, in); }, 0, 1},
        {"hover again", [&] { backend.MouseMove(ws, h, {6, 6}); }, 1, 1},
        {"pressed again", [&] { backend.MouseDown(ws, h, in); }, 2, 1},
        {"dragged out", [&] { backend.MouseMove(ws, dialog.Handle(), out); }, 0, 1},
        {"released outside", [&] { backend.MouseUp(ws, dialog.Handle(), out); }, 0, 1},
        {"disabled", [&] { ws.EnableWindow(h, false); }, 3, 1},
        {"enabled, pointer still elsewhere", [&] { ws.EnableWindow(h, true); }, 0, 1},
        {"a release without hovering", [&] { ws.SendMessage(h, WM_LBUTTONUP, 0, MAKELPARAM(5, 5)); }, 0, 1},
    };
    for (const auto& s : steps) {
        s.act();
        // Lets the pending paint run, so that the pixel read below belongs to this step and not to
        // the one before.
        ws.ProcessPending();
        EXPECT_EQ(button->State(), s.state) << s.what;
        EXPECT_EQ(dialog.clicks.size(), s.clicks) << s.what;
        EXPECT_EQ(At(15, 25), kFrameColours[s.state]) << s.what;
    }
    // A capture left over from one of the presses would keep sending pointer input to the button.
    EXPECT_EQ(ws.GetCapture(), kNoWindow);
    dialog.DestroyWindow();  // the button deletes itself (checked by the leak checker)
}

TEST_F(SkinWidgets, ButtonToolTipPopsUpOnEntryAndHidesOnLeaving) {
    auto rec = Head<SkinButtonInfo>(1046, Rect::FromXYWH(10, 10, 40, 8));
    rec.Image = Strip();
    rec.ToolTip = "Settings";
    rec.ToolTipBackColor = 0x0000FFFF;  // COLORREF yellow
    rec.ToolTipTextColor = 0x00000000;
    auto* button = new CSkinButton();
    ASSERT_TRUE(button->CreateFromSkin(&rec));
    ToolTipWindow* tip = button->Tip();
    ASSERT_NE(tip, nullptr);
    EXPECT_FALSE(tip->Shown());
    backend.MouseMove(ws, button->Handle(), {3, 3});
    EXPECT_TRUE(tip->Shown());
    EXPECT_EQ(ws.GetParent(tip->Handle()), dialog.Handle()) << "owned by the dialog";
    // COLORREF keeps red in its low byte and Argb keeps blue there: 0x0000FFFF has red and green
    // at full, which reads back as 0xFFFFFF00.
    EXPECT_EQ(backend.PixelAt(ws, tip->Handle(), 2, 2), 0xFFFFFF00u);
    backend.MouseMove(ws, dialog.Handle(), {150, 100});
    EXPECT_FALSE(tip->Shown());
    auto plain = Head<SkinButtonInfo>(1047, Rect::FromXYWH(60, 10, 40, 8));
    plain.Image = Strip();
    auto* quiet = new CSkinButton();
    ASSERT_TRUE(quiet->CreateFromSkin(&plain));
    // Without a tool tip text no tip window is made, so Tip() can be null and callers have to
    // check it.
    EXPECT_EQ(quiet->Tip(), nullptr);
}

TEST_F(SkinWidgets, ButtonDrawsOverTheBackgroundOfItsFirstDraw) {
    auto rec = Head<SkinButtonInfo>(1018, Rect::FromXYWH(10, 10, 40, 8));
    rec.Image = Strip(true);
    auto* button = new CSkinButton();
    ASSERT_TRUE(button->CreateFromSkin(&rec));
    ws.ProcessPending();
    // The button starts at (10, 10), so this pixel is column 1 of the frame, in its transparent
    // half; x = 17 below is column 7, in the painted half.
    EXPECT_EQ(At(11, 12), kDialogBack) << "the transparent half shows the dialog";
    EXPECT_EQ(At(17, 12), kFrameColours[0]);
    dialog.back = 0xFFFFFFFF;  // the dialog's background changes (the compact mode)
    dialog.Invalidate();
    ws.ProcessPending();
    // Proves that the dialog really was repainted in white, so the old colour found under the
    // button next comes from the button and not from a skipped paint.
    EXPECT_EQ(At(100, 100), 0xFFFFFFFFu);
    EXPECT_EQ(At(11, 12), kDialogBack) << "the button keeps the background it first saw";
}

TEST_F(SkinWidgets, CheckBoxTogglesBeforeItsParentHearsAndFollowsEnable) {
    auto rec = Head<SkinCheckBoxInfo>(1093, Rect::FromXYWH(10, 10, 40, 8));
    rec.Image = Strip();
    auto* box = new CSkinCheckBox();
    ASSERT_TRUE(box->CreateFromSkin(&rec));
    EXPECT_EQ(ws.GetRectInParent(box->Handle()), Rect::FromXYWH(10, 10, 10, 8));
    std::vector<bool> seen;
    // Reads the box from inside the notification: a box that toggled only after telling its parent
    // would put the old value here.
    dialog.onClick = [&](int) { seen.push_back(box->GetCheck()); };
    const HWND h = box->Handle();
    struct Step {
        const char* what;
        std::function<void()> act;
        // Frame 0 is checked and 2 unchecked, with 1 and 3 as their disabled forms.
        int state;
    };
    // The steps are cumulative. The last two run with the window still disabled, and SetCheck
    // there selects frames 0 and 2, not the disabled ones.
    const Step steps[] = {
        {"new: checked", [] {}, 0},
        {"click", [&] { backend.Click(ws, h, {2, 2}); }, 2},
        {"click again", [&] { backend.Click(ws, h, {2, 2}); }, 0},
        {"disabled while checked", [&] { ws.EnableWindow(h, false); }, 1},
        {"enabled", [&] { ws.EnableWindow(h, true); }, 0},
        {"press, leave, release outside",
         [&] {
             // The release goes to the box itself, at a point outside its 10 by 8 area, as it
             // would for a window holding the mouse capture. It must be swallowed without a
             // toggle.
             backend.MouseDown(ws, h, {2, 2});
             backend.MouseMove(ws, dialog.Handle(), {150, 100});
             backend.MouseUp(ws, h, {40, 40});
         },
         0},
        {"release inside without a press", [&] { ws.SendMessage(h, WM_LBUTTONUP, 0, MAKELPARAM(2, 2)); }, 0},
        {"set off", [&] { box->SetCheck(0); }, 2},
        {"disabled while unchecked", [&] { ws.EnableWindow(h, false); }, 3},
        {"set on (any value but 1 is off)", [&] { box->SetCheck(1); }, 0},
        {"set 5", [&] { box->SetCheck(5); }, 2},
    };
    for (const auto& s : steps) {
        s.act();
        ws.ProcessPending();
        EXPECT_EQ(box->State(), s.state) << s.what;
        EXPECT_EQ(At(15, 12), kFrameColours[s.state]) << s.what;
    }
    // Only the two full clicks reach the parent; the swallowed releases and the SetCheck calls
    // send nothing.
    EXPECT_EQ(seen, (std::vector<bool>{false, true})) << "the parent sees the new state";
}

TEST_F(SkinWidgets, LabelPutsItsSecondLineUnderTheFirst) {
    const gfx::Font first("DejaVu Sans", 14, gfx::kBold), second("DejaVu Sans", 11);
    auto rec = Head<SkinLabelInfo>(1088, Rect::FromXYWH(0, 0, 120, 100));
    rec.FirstText = "Short";
    rec.SecondText = "detail";
    // The label's colours are Argb values, unlike the COLORREF values in the edit and combo box
    // records.
    rec.BackColor = 0xFF203040;
    rec.FontColor = 0xFFFFFFFF;
    rec.FirstFont = &first;
    rec.SecondFont = &second;
    auto* label = new CSkinLabel();
    ASSERT_TRUE(label->CreateFromSkin(&rec));
    // The expected offset is measured with the first line's font, so the test doesn't depend on
    // the metrics of the installed font.
    const int line = gfx::MeasureText("Short", first).cy;
    EXPECT_EQ(label->SecondTextBox(), Rect::FromXYWH(0, line, 120, 50));
    label->SetFirstText("A first text much wider than the label itself");
    EXPECT_EQ(label->SecondTextBox().top, 2 * line) << "a wrapping first text pushes the second line down";
    // Null leaves the current text as it is; it doesn't clear it.
    label->SetSecondText(nullptr);
    EXPECT_EQ(label->SecondText(), "detail");
    // Each 'x' is one byte and one UTF-16 unit, so the byte size of the result can be compared
    // with a limit counted in units.
    label->SetSecondText(std::string(300, 'x').c_str());
    EXPECT_EQ(label->SecondText().size(), CSkinLabel::kMaxTextUnits);
    ws.ProcessPending();
    // The last pixel of the 120 by 100 label, away from the text, shows that the back colour fills
    // the whole rectangle.
    EXPECT_EQ(At(119, 99), 0xFF203040u);
    EXPECT_EQ(label->GetControlType(), SKIN_TYPE_STATIC);
}

TEST_F(SkinWidgets, EditTakesTheSkinColoursAndFontWhenItsParentReflects) {
    const gfx::Font font("DejaVu Sans", 12);
    struct Case {
        const char* what;
        const gfx::Font* font;
        bool readOnly;
        Argb text, back;
    };
    // The third case has the same colours in its record as the others, yet expects black on white:
    // without a font the skin's colours aren't applied either.
    const Case cases[] = {
        {"with a font", &font, false, 0xFF0000FF, 0xFFFFFF00},
        {"read-only keeps the skin's colours", &font, true, 0xFF0000FF, 0xFFFFFF00},
        {"without a font the entry's own colours", nullptr, false, 0xFF000000, 0xFFFFFFFF},
    };
    int id = 1050;
    for (const auto& k : cases) {
        auto rec = Head<SkinEditInfo>(id++, Rect::FromXYWH(10, 10, 100, 20));
        rec.BackColor = 0x0000FFFF;  // COLORREF yellow
        rec.FontColor = 0x00FF0000;  // COLORREF blue
        rec.Font = k.font;
        auto* edit = new CSkinEdit();
        ASSERT_TRUE(edit->CreateFromSkin(&rec)) << k.what;
        // On Windows a read-only edit asks for its colours with WM_CTLCOLORSTATIC and not
        // WM_CTLCOLOREDIT, so a control that answers only the latter loses its skin colours here.
        if (k.readOnly) edit->SendMessage(EM_SETREADONLY, 1);
        ws.ProcessPending();
        auto* native = backend.EditOf(edit->Handle());
        ASSERT_NE(native, nullptr);
        EXPECT_EQ(native->TextColour(), k.text) << k.what;
        EXPECT_EQ(native->BackColour(), k.back) << k.what;
        EXPECT_EQ(native->Font() != nullptr, k.font != nullptr) << k.what;
        EXPECT_EQ(edit->GetControlType(), SKIN_TYPE_EDIT);
        // The next case puts its edit on the same rectangle, so this one has to go first.
        edit->DestroyWindow();
    }
}

TEST_F(SkinWidgets, ComboBoxFramesListAndWidths) {
    const gfx::Font font("DejaVu Sans", 12);
    auto make = [&](int id, int x) {
        auto rec = Head<SkinComboBoxInfo>(id, Rect::FromXYWH(x, 10, 160, 40));  // a 40x8... strip of four 40-wide frames
        rec.Image = Strip();
        rec.Font = &font;
        rec.BackColor = 0x0000FFFF;
        rec.FontColor = 0x00FF0000;
        auto* c = new CSkinComboBox();
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and this
        // lambda returns a pointer.
        EXPECT_TRUE(c->CreateFromSkin(&rec));
        return c;
    };
    CSkinComboBox* a = make(1060, 10);
    CSkinComboBox* b = make(1061, 100);
    EXPECT_EQ(ws.GetRectInParent(a->Handle()), Rect::FromXYWH(10, 10, 40, 40));
    // Widths: each box widens to its own widest item.
    const int wide = gfx::MeasureText("Korean (Republic)", font).cx;
    a->SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Korean (Republic)"));
    // The list's width is the widest text measured in the skin's font plus 10 pixels.
    EXPECT_EQ(a->SendMessage(CB_GETDROPPEDWIDTH), wide + 10);
    a->SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Eng"));
    EXPECT_EQ(a->SendMessage(CB_GETDROPPEDWIDTH), wide + 10) << "a narrower item changes nothing";
    b->SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Japanese"));
    EXPECT_EQ(b->SendMessage(CB_GETDROPPEDWIDTH), gfx::MeasureText("Japanese", font).cx + 10)
        << "the second box widens for its own item (the platform shared one value among boxes)";
    // Frames: hover after 10 ms, leave, press drops the list, release elsewhere is normal again.
    ws.ProcessPending();
    EXPECT_EQ(At(12, 12), kFrameColours[0]);
    backend.MouseMove(ws, a->Handle(), {3, 3});
    backend.Advance(ws, 10);
    EXPECT_EQ(a->Frame(), 1);
    backend.MouseMove(ws, dialog.Handle(), {150, 100});
    ws.ProcessPending();
    EXPECT_EQ(a->Frame(), 0);
    backend.MouseDown(ws, a->Handle(), {3, 3});
    // The pressed frame is set by the button-down itself, before any pending work runs; the
    // surface follows after ProcessPending.
    EXPECT_EQ(a->Frame(), 2);
    ws.ProcessPending();
    EXPECT_EQ(At(12, 12), kFrameColours[2]);
    const HWND list = a->DroppedList();
    ASSERT_NE(list, kNoWindow);
    // Paints the list at once, since the checks below read its pixels.
    ws.UpdateWindow(list);
    // The list hangs under the drawn image and not under the control's rectangle, which is 40
    // pixels high.
    EXPECT_EQ(ws.GetWindowRect(list).top, ws.GetWindowRect(a->Handle()).top + 8) << "right under the 8-pixel image";
    // Probes the second row at x = 2, just left of where the text begins, so only the background
    // can be there.
    EXPECT_EQ(backend.PixelAt(ws, list, 2, ComboBoxWindow::kRowHeight + 2), 0xFFFFFF00u) << "the skin's list colour";
    {
        // The rows are drawn in the skin's font: the first row's text ends where that font
        // ends it (the dialog font would end it elsewhere).
        const gfx::Font dialogFont = gfx::Font::FromPoints("MS Shell Dlg", 8);
        // Guards the check below: if both fonts gave nearly the same width, a tolerance of 2
        // pixels couldn't tell them apart.
        ASSERT_GT(std::abs(gfx::MeasureText("Korean (Republic)", dialogFont).cx - wide), 4);
        const Rect lr = ws.GetClientRect(list);
        // Stays at -1 if the row has no text, which fails the check. The scan leaves out the
        // outermost pixels and takes whatever isn't the list colour as text.
        int rightmost = -1;
        for (int y = 1; y < ComboBoxWindow::kRowHeight; ++y)
            for (int x = 1; x < lr.Width() - 1; ++x)
                if (backend.PixelAt(ws, list, x, y) != 0xFFFFFF00u) rightmost = std::max(rightmost, x);
        EXPECT_NEAR(rightmost, 3 + wide, 2) << "text drawn in another font than the skin's";
    }
    // Releasing over the dialog resets the frame but leaves the list open; the click on a row
    // further down needs it.
    backend.MouseUp(ws, dialog.Handle(), {150, 100});
    EXPECT_EQ(a->Frame(), 0);
    // Choosing the second row selects it and tells the parent.
    EXPECT_EQ(a->SendMessage(CB_GETCURSEL), CB_ERR);
    backend.Click(ws, list, {5, ComboBoxWindow::kRowHeight + 5});
    EXPECT_EQ(a->SendMessage(CB_GETCURSEL), 1);
    EXPECT_EQ(a->DroppedList(), kNoWindow);
    std::string text;
    // LPARAM points to a std::string here, where the Windows message expects a character buffer.
    a->SendMessage(CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(&text));
    EXPECT_EQ(text, "Eng");
    EXPECT_EQ(a->GetControlType(), SKIN_TYPE_COMBOBOX);
}

TEST_F(SkinWidgets, NullRecordsMakeNothingAndTheLoaderKnowsTheKinds) {
    // Temporaries will do here: creation fails before there is a window, and it is with its window
    // that a control deletes itself.
    EXPECT_FALSE(CSkinButton().CreateFromSkin(nullptr));
    EXPECT_FALSE(CSkinCheckBox().CreateFromSkin(nullptr));
    EXPECT_FALSE(CSkinLabel().CreateFromSkin(nullptr));
    EXPECT_FALSE(CSkinEdit().CreateFromSkin(nullptr));
    RegisterSkinWidgets();
    EXPECT_FALSE(CSkinComboBox().CreateFromSkin(nullptr));
    for (const char* kind : {"Button", "CheckBox", "Label", "Edit", "ComboBox"}) {
        SkinControlFactory f = FindSkinControlFactory(kind);
        ASSERT_NE(f, nullptr) << kind;
        // A factory's control has no window yet, so the caller still owns it and must delete it.
        delete f();
    }
    // 402 / 4 gives frames of 100 pixels, so frame 3 starts at 300 and the last two columns belong
    // to no frame.
    EXPECT_EQ(FourFrameSource(*gfx::Image::Solid(402, 5, 0), 3), Rect::FromXYWH(300, 0, 100, 5));
    // "ab" uses two of the three units and the emoji needs two more. The cut ends there, so the
    // "c" is dropped too although it alone would fit.
    EXPECT_EQ(CutToUtf16Units("ab\xF0\x9F\x98\x80" "c", 3), "ab") << "a character of two units does not fit in one";
}

}  // namespace
}  // namespace qv::skin
