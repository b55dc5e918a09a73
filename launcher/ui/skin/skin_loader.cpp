/*
 * Turns a skin's XML description into dialog layouts, fonts, pictures and live controls.
 * LoadSkinDocument parses the text and hands the folders to the document; LoadSelfUpdateSkin or
 * LoadGameSkin then replaces messages, builds the font table and reads the dialog sections;
 * CreateSkinControls makes the controls of one dialog. AttrReader serves the section and control
 * readers and leaves the first failure's code in the document, from which the error path is built
 * from the inside outwards. Pictures are decoded against a shared ledger, which gets their cost
 * back when their last holder lets go.
 */
#include "launcher/ui/skin/skin_loader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <string>

#include "common/util/publisher.h"
#include "common/util/xml_text.h"
#include "launcher/core/error_record.h"
#include "launcher/core/message_table.h"
#include "launcher/core/pack_archive.h"

namespace qv::skin {

// What one picture's decoding spent, by the name the skin gave it.
struct PictureSpending {
    std::string name;
    std::uint64_t work = 0;
    std::uint64_t timeNs = 0;
};

// What the pictures still held cost together: the work and the processor time their decoding
// took and the bytes their surfaces hold, and what each spent.
struct PictureLedger {
    // The three sums cover the pictures still held. Take and Release must come in pairs with the
    // same h, or the allowance drifts.
    std::uint64_t work = 0;
    std::uint64_t held = 0;
    std::uint64_t timeNs = 0;
    std::uint64_t maxWork = kMaxSkinPictureWork;
    std::uint64_t maxHeld = kMaxSkinPictureHeld;
    std::uint64_t maxTimeNs = kMaxSkinPictureTimeNs;
    // A list, because HeldPicture keeps an iterator to its entry: list iterators survive adding
    // and erasing other entries, which a vector's would not.
    std::list<PictureSpending> pictures;

    // What the next picture may spend: what is left (a picture's last reading of its time may
    // have passed what it was left).
    gfx::PictureAllowance Left() const {
        // The time is compared before subtracting, because an unsigned difference below zero would
        // wrap to a huge allowance: 12 spent of 10 has to give 0. Work and held bytes are
        // subtracted plainly, which relies on the decoder keeping within what it was left.
        return {maxWork - work, maxHeld - held, timeNs < maxTimeNs ? maxTimeNs - timeNs : 0};
    }
    // The returned iterator is the picture's receipt: Release needs it to find the entry again.
    // The surface bytes travel separately, as PictureSpending has no field for them.
    std::list<PictureSpending>::iterator Take(PictureSpending spent, std::uint64_t h) {
        work += spent.work;
        timeNs += spent.timeNs;
        held += h;
        return pictures.insert(pictures.end(), std::move(spent));
    }
    void Release(std::list<PictureSpending>::iterator spent, std::uint64_t h) {
        // The sums are reduced before the entry is erased, since spent refers into it.
        work -= spent->work;
        timeNs -= spent->timeNs;
        held -= h;
        pictures.erase(spent);
    }
    // Of the pictures held and the one stopped, the one that spent the largest share of the
    // work or the time the skin's pictures may take (the stopped one on a tie).
    const PictureSpending& MostSpent(const PictureSpending& stopped) const {
        // A picture counts by the larger of its two shares: 30 % of the work and 50 % of the time
        // make 0.5. Doubles keep the fractions that whole-number division would drop.
        const auto share = [this](const PictureSpending& p) {
            return std::max(double(p.work) / double(maxWork), double(p.timeNs) / double(maxTimeNs));
        };
        const PictureSpending* most = &stopped;
        for (const PictureSpending& p : pictures) {
            if (share(p) > share(*most)) most = &p;
        }
        return *most;
    }
};

namespace {

// Default width of a text field, in the units FitsUnits counts; it also limits font family names
// and the keys and texts of replaced messages.
constexpr std::size_t kTextWidth = 260;
constexpr std::size_t kToolTipWidth = 1024;

// Reads the attributes of one element in order; the first failure records its error text
// in the document and makes every later call a no-op returning false.
class AttrReader {
public:
    // Borrows the layout and the element, so a reader must not outlive either.
    AttrReader(SkinLayout& skin, const tinyxml2::XMLElement& e) : m_skin(skin), m_e(e) {}

    // Raw and Has ignore an earlier failure; code that acts on their result has to look at ok()
    // itself.
    const char* Raw(const char* name) const { return m_e.Attribute(name); }
    bool Has(const char* name) const { return Raw(name) != nullptr; }

    // Returns false so that a caller can record and leave in one statement. The readers below test
    // m_ok before they get here, and that is what preserves the first error text.
    bool Fail(const std::string& errorText) {
        m_skin.Document().errorText = errorText;
        m_ok = false;
        return false;
    }
    // A failure that records no error text of its own.
    bool FailSilently() {
        m_ok = false;
        return false;
    }
    bool ok() const { return m_ok; }

    bool PairReq(const char* name, Pair& out, const char* err) {
        if (!m_ok) return false;
        const char* v = Raw(name);
        // Out of bounds is unreadable: nothing sized from a skin may exhaust memory or overflow.
        if (v == nullptr || !ParseBoundedPair(v, out)) return err ? Fail(err) : FailSilently();
        return true;
    }
    // Colours in either notation: "a,r,g,b" (Argb) or "r,g,b" (Colorref).
    using ColourParser = bool (*)(std::string_view, std::uint32_t&);
    bool ColourReq(const char* name, std::uint32_t& out, const char* err, ColourParser parse) {
        if (!m_ok) return false;
        const char* v = Raw(name);
        if (v == nullptr || !parse(v, out)) return Fail(err);
        return true;
    }
    // Absent (or, with emptyIsAbsent, empty): 0; present but unreadable: error.
    bool ColourOpt(const char* name, std::uint32_t& out, const char* err, bool emptyIsAbsent, ColourParser parse) {
        // When the attribute is absent nothing is written, so the record keeps the value it was
        // initialised with.
        if (!m_ok) return false;
        const char* v = Raw(name);
        if (v == nullptr || (emptyIsAbsent && *v == '\0')) return true;
        if (!parse(v, out)) return Fail(err);
        return true;
    }
    bool ArgbReq(const char* name, Argb& out, const char* err) { return ColourReq(name, out, err, ParseArgbColor); }
    bool RgbReq(const char* name, Colorref& out, const char* err) { return ColourReq(name, out, err, ParseRgbColor); }
    bool ArgbOpt(const char* name, Argb& out, const char* err, bool emptyIsAbsent = false) {
        return ColourOpt(name, out, err, emptyIsAbsent, ParseArgbColor);
    }
    bool RgbOpt(const char* name, Colorref& out, const char* err, bool emptyIsAbsent = false) {
        return ColourOpt(name, out, err, emptyIsAbsent, ParseRgbColor);
    }
    // Only an absent attribute is an error; whatever ParseLong makes of the text is accepted.
    bool IntReq(const char* name, int32_t& out, const char* err) {
        if (!m_ok) return false;
        const char* v = Raw(name);
        if (v == nullptr) return Fail(err);
        out = ParseLong(v);
        return true;
    }
    void IntOpt(const char* name, int32_t& out) {
        const char* v = Raw(name);
        if (m_ok && v != nullptr) out = ParseLong(v);
    }
    // A UTF-8 text of a field of width units: longer (or invalid) reads as empty.
    void Text(const char* name, std::string& out, std::size_t width = kTextWidth) {
        // An absent attribute empties out, while an earlier failure leaves it untouched.
        if (!m_ok) return;
        const char* v = Raw(name);
        out = (v != nullptr && FitsUnits(v, width)) ? std::string(v) : std::string();
    }
    // A message: looked up, then cut to the field (whole characters) when longer.
    void Message(const char* name, std::string& out, std::size_t width = kTextWidth) {
        if (!m_ok) return;
        Text(name, out, width);
        // The key is limited to the field width before the lookup, but the message found for it
        // can be longer, hence the cut that follows.
        out = m_skin.Lookup(out);
        while (!out.empty() && !FitsUnits(out, width)) {
            // Drops the last byte, then leftover continuation bytes, then their lead byte, so the
            // text never ends inside a character. For a text ending in C3 A9 the first step takes
            // A9 and the last one C3.
            out.pop_back();
            while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
            if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
        }
    }
    // A required image: the entry folder + value; missing or undecodable fails.
    bool ImageReq(const char* name, const std::string& folder, ImagePtr& out, const std::string& err,
                  bool appendValue) {
        if (!m_ok) return false;
        const char* v = Raw(name);
        const std::string value = v ? v : "";
        // Filled only when the decoding budget was passed, and then it outranks the caller's code.
        // With err "NUI_" and value "a.png" a plain failure reads "NUI_a.png", a refused picture
        // "PIX_a.png".
        std::string refusal;
        if (v != nullptr) out = m_skin.LoadImage(folder, value, &refusal);
        if (!out) return Fail(!refusal.empty() ? refusal : appendValue ? err + value : err);
        return true;
    }
    // Absent: none; present but not loadable: error.
    bool ImageOpt(const char* name, const std::string& folder, ImagePtr& out, const std::string& err) {
        if (!m_ok) return false;
        if (!Has(name)) return true;
        return ImageReq(name, folder, out, err, false);
    }
    // A font key that must name a font of the table (required: absent fails too).
    bool FontReq(const char* name, const gfx::Font*& out, const char* err) {
        if (!m_ok) return false;
        const char* v = Raw(name);
        // The font stays owned by the layout's table, so the pointer is good until
        // DeleteSkinFonts.
        out = v ? m_skin.GetSkinFont(v) : nullptr;
        if (out == nullptr) return Fail(err);
        return true;
    }
    bool FontOpt(const char* name, const gfx::Font*& out, const char* err) {
        if (!m_ok) return false;
        if (!Has(name)) return true;
        return FontReq(name, out, err);
    }

private:
    SkinLayout& m_skin;
    const tinyxml2::XMLElement& m_e;
    bool m_ok = true;
};

// Accepts a null parent, so a lookup below an element that may be absent needs no test of its own.
const tinyxml2::XMLElement* Child(const tinyxml2::XMLNode* parent, const char* name) {
    return parent ? parent->FirstChildElement(name) : nullptr;
}

// ---- dialog sections ----

// The title a dialog element may carry; posCode names a missing or bad TitlePos.
void ReadTitle(AttrReader& r, DialogTitle& d, const char* posCode) {
    r.Message("Title", d.Title);
    r.PairReq("TitlePos", d.TitlePos, posCode);
    // Only the key is stored: an unknown font does not fail the section here.
    r.Text("TitleFont", d.TitleFont);
    r.ArgbReq("TitleColor", d.TitleColor, "STC");
}

bool ReadFrame(SkinLayout& s, const tinyxml2::XMLElement* e) {
    // There is no element to read from, so a reader on the root serves merely to record the code.
    // The callers have made sure that the root exists. The other section readers begin the same
    // way.
    if (!e) return AttrReader(s, *s.Document().RootElement()).Fail("NUE");
    AttrReader r(s, *e);
    auto& f = s.m_frame;
    r.PairReq("NormalSize", f.NormalSize, "STS");
    r.PairReq("MiniSize", f.MiniSize, "STS2");
    // Black is read here and refused by the colour key step that follows ("NUP1").
    if (r.RgbReq("TransparentColor", f.TransparentColor, "STR"))
        ParseArgbColor(r.Raw("TransparentColor"), f.TransparentColorArgb);
    return r.ok();
}

// Two codes tell the cases apart: "NUE" when the Frame element is absent, "NUS" when Frame has no
// MainDlg in it.
bool ReadMainDlg(SkinLayout& s, const tinyxml2::XMLElement* frame) {
    const tinyxml2::XMLElement* e = Child(frame, "MainDlg");
    if (!frame) return AttrReader(s, *s.Document().RootElement()).Fail("NUE");
    if (!e) return AttrReader(s, *frame).Fail("NUS");
    AttrReader r(s, *e);
    auto& m = s.m_mainDlg;
    const std::string& skin = s.Document().skinFolder;
    const std::string& logo = s.Document().logoFolder;
    // The order of these calls matters for error reports: after the first failure the rest do
    // nothing, so the earliest bad attribute in this order is the one named.
    r.ImageReq("NormalBackImage", skin, m.NormalBackImage, "NUI_", true);
    r.ImageReq("MiniBackImage", skin, m.MiniBackImage, "NUI_", true);
    r.ImageReq("PostImage", logo, m.PostImage, "NUI_", true);
    r.PairReq("PostImagePos", m.PostImagePos, "STD1");
    r.PairReq("PostImageSize", m.PostImageSize, "STD2");
    r.ImageReq("CompanyImage", logo, m.CompanyImage, "NUI_", true);
    r.PairReq("CompanyImagePos", m.CompanyImagePos, "STD3");
    r.PairReq("CompanyImageSize", m.CompanyImageSize, "STD4");
    ReadTitle(r, m, "STD5");
    r.PairReq("TitleNormalSize", m.TitleNormalSize, "STD6");
    r.PairReq("TitleMiniSize", m.TitleMiniSize, "STD7");
    return r.ok();
}

bool ReadSelfUpdateDlg(SkinLayout& s, const tinyxml2::XMLElement* e) {
    if (!e) return AttrReader(s, *s.Document().RootElement()).Fail("NUE");
    AttrReader r(s, *e);
    auto& d = s.m_selfUpdateDlg;
    r.PairReq("NormalSize", d.NormalSize, "STS");
    r.ImageReq("NormalBackImage", s.Document().skinFolder, d.NormalBackImage, "NUI_", true);
    // LoadImage is called directly below, without the reader's own guard, so an earlier failure
    // has to be checked by hand to keep its error text and spare the decoding.
    if (r.ok()) {
        // A publisher without its own picture gets company 0's.
        const char* v = r.Raw("PostImage");
        const std::string value = v ? v : "";
        // The archive reader records a failed read as the launcher's pending error; a picture
        // found at company 0 is no failure, so what was pending before the first try comes back.
        ErrorRecord& record = ErrorRecord::Instance();
        const ErrorRecord pending = record;
        // A picture refused for its cost is there: company 0's is not taken in its place.
        std::string refusal;
        if (v) d.PostImage = s.LoadImage(s.Document().logoFolder, value, &refusal);
        // A reference on purpose: falling back also changes the document's logo folder for later
        // reads. LoadSkinDocument sets it again from m_logoFolder.
        std::string& logo = s.Document().logoFolder;
        const std::size_t at = logo.find("CompanyLogo");
        if (!d.PostImage && v && refusal.empty() && at != std::string::npos) {
            // Cuts the path at the folder name and puts company 0 behind it: "x\CompanyLogo\7\"
            // becomes "x\CompanyLogo\0\". A path without that name gets no second try.
            logo = logo.substr(0, at) + "CompanyLogo\\0\\";
            d.PostImage = s.LoadImage(logo, value, &refusal);
            if (d.PostImage) {
                record.category = pending.category;
                record.code = pending.code;
                record.detail = pending.detail;
                record.extra = pending.extra;
            }
        }
        // With the attribute absent the value is empty and the text is the bare "NUI_".
        if (!d.PostImage) r.Fail(!refusal.empty() ? refusal : "NUI_" + value);
    }
    r.PairReq("PostImagePos", d.PostImagePos, "STD1");
    r.PairReq("PostImageSize", d.PostImageSize, "STD2");
    return r.ok();
}

bool ReadDetailView(SkinLayout& s, const tinyxml2::XMLElement* e) {
    if (!e) return AttrReader(s, *s.Document().RootElement()).Fail("NUE");
    AttrReader r(s, *e);
    r.PairReq("NormalSize", s.m_detailViewDlg.NormalSize, "STS");
    r.ImageReq("NormalBackImage", s.Document().skinFolder, s.m_detailViewDlg.NormalBackImage, "NUI_", true);
    return r.ok();
}

bool ReadMessageBoxEx(SkinLayout& s, const tinyxml2::XMLElement* e) {
    if (!e) return AttrReader(s, *s.Document().RootElement()).Fail("NUE");
    AttrReader r(s, *e);
    auto& m = s.m_messageBoxEx;
    r.PairReq("NormalSize", m.NormalSize, "STS");
    r.Text("Font", m.Font);
    r.ArgbReq("FontColor", m.FontColor, "STC1");
    r.ArgbReq("BackColor", m.BackColor, "STC2");
    r.ArgbReq("LineColor", m.LineColor, "STC3");
    r.IntReq("LineWidth", m.LineWidth, "NLW");
    return r.ok();
}

bool ReadClientDownload(SkinLayout& s, const tinyxml2::XMLElement* e) {
    if (!e) return AttrReader(s, *s.Document().RootElement()).Fail("NUE");
    AttrReader r(s, *e);
    auto& c = s.m_clientDownloadDlg;
    // With no code passed, a bad size fails silently. SectionErrorText then falls back to the
    // parser's error number and row, provided the document holds no error text.
    r.PairReq("NormalSize", c.NormalSize, nullptr);
    r.ImageReq("NormalBackImage", s.Document().skinFolder, c.NormalBackImage, "NUI_", true);
    ReadTitle(r, c, "STD");
    return r.ok();
}

bool ReadSettingDialog(SkinLayout& s, const tinyxml2::XMLElement* e) {
    if (!e) return AttrReader(s, *s.Document().RootElement()).Fail("NUE");
    AttrReader r(s, *e);
    auto& d = s.m_settingDialog;
    r.PairReq("NormalSize", d.NormalSize, "STS1");
    r.ImageReq("NormalBackImage", s.Document().skinFolder, d.NormalBackImage, "NUI_", true);
    r.PairReq("ChildPos", d.ChildPos, "STD1");
    r.PairReq("ChildSize", d.ChildSize, "STS2");
    ReadTitle(r, d, "STD2");
    return r.ok();
}

// Shared by the three setting tabs: the inner codes are the same, and the section code that
// LoadGameSkin adds tells which tab failed.
bool ReadSettingTab(SkinLayout& s, const tinyxml2::XMLElement* e, SettingTabLayout& t) {
    if (!e) return AttrReader(s, *s.Document().RootElement()).Fail("NUE");
    AttrReader r(s, *e);
    r.ImageReq("NormalBackImage", s.Document().skinFolder, t.NormalBackImage, "NUI_", true);
    return r.ok();
}

bool ReadLevelToolTip(SkinLayout& s, const tinyxml2::XMLElement* e) {
    if (!e) return AttrReader(s, *s.Document().RootElement()).Fail("NUE");
    AttrReader r(s, *e);
    auto& t = s.m_levelToolTip;
    r.Text("Font", t.Font);
    r.ArgbReq("TitleColor", t.TitleColor, "STC1");
    r.ArgbReq("TitleFocusColor", t.TitleFocusColor, "STC2");
    r.ArgbReq("CurrentColor", t.CurrentColor, "STC3");
    r.ArgbReq("DownloadingColor", t.DownloadingColor, "STC4");
    r.ArgbReq("CompleteColor", t.CompleteColor, "STC5");
    r.ArgbReq("BackColor", t.BackColor, "STC6");
    r.ArgbReq("OutlineColor", t.OutlineColor, "STC7");
    r.ArgbReq("SectionColor", t.SectionColor, "STC8");
    r.ImageReq("ArrowImage", s.Document().skinFolder, t.ArrowImage, "NUI_", true);
    return r.ok();
}

// ---- control elements ----

// The head of every control; the error path names the failing attribute.
bool ReadSkinControlInfo(SkinLayout& s, const tinyxml2::XMLNode& node, SkinControlInfo& info) {
    const tinyxml2::XMLElement* e = node.ToElement();
    if (!e) {
        s.SetSkinErrorPath("RB_NUE");
        return false;
    }
    const char* id = e->Attribute("Id");
    if (id == nullptr) {
        s.SetSkinErrorPath("RB_NID");
        return false;
    }
    // Accepted as read; whether -1 is allowed depends on the kind and is decided in
    // BuildSkinControls.
    info.Id = ParseLong(id);
    Pair pos, size;
    const char* np = e->Attribute("NormalPos");
    if (np == nullptr || !ParseBoundedPair(np, pos)) {
        s.SetSkinErrorPath("RB_STD1");
        return false;
    }
    const char* ns = e->Attribute("NormalSize");
    if (ns == nullptr || !ParseBoundedPair(ns, size)) {
        s.SetSkinErrorPath("RB_STD2");
        return false;
    }
    // Position and size become corner coordinates: "10,20" with "100,30" gives left 10, top 20,
    // right 110, bottom 50. Both pairs have been bounded above, which keeps the sums from
    // overflowing.
    info.Normal = win::Rect{pos.a, pos.b, pos.a + size.a, pos.b + size.b};
    // The mini geometry is optional: without these attributes the record keeps its own defaults.
    if (const char* mp = e->Attribute("MiniPos")) {
        ParseBoundedPair(mp, pos);
        info.MiniPos = pos;
    }
    if (const char* ms = e->Attribute("MiniSize")) {
        ParseBoundedPair(ms, size);
        info.MiniSize = size;
    }
    return true;
}

// A control reader: fills the kind's record after the head; on failure the error path is
// the inner error text.
template <class Record>
using ControlReader = bool (*)(SkinLayout&, const tinyxml2::XMLElement&, Record&);

// Last step of the control readers. It copies the inner code into the error path, where
// BuildSkinControls puts the context in front: "NUI" in MainDlg ends as "MainDlg_NUI".
bool Finish(SkinLayout& s, AttrReader& r) {
    if (!r.ok()) s.SetSkinErrorPath(s.Document().errorText);
    return r.ok();
}

bool ReadButton(SkinLayout& s, const tinyxml2::XMLElement& e, SkinButtonInfo& i) {
    AttrReader r(s, e);
    r.ImageReq("Image", s.Document().skinFolder, i.Image, "NUI", false);
    r.Message("ToolTip", i.ToolTip, kToolTipWidth);
    // The true makes an empty attribute count as not given, so the tool tip keeps the record's
    // default colour.
    r.RgbOpt("ToolTipBackColor", i.ToolTipBackColor, "STR1", true);
    r.RgbOpt("ToolTipTextColor", i.ToolTipTextColor, "STR2", true);
    return Finish(s, r);
}
// The check box and the tab button: their image strip and nothing else.
template <class Record>
bool ReadImageOnly(SkinLayout& s, const tinyxml2::XMLElement& e, Record& i) {
    AttrReader r(s, e);
    r.ImageReq("Image", s.Document().skinFolder, i.Image, "NUI", false);
    return Finish(s, r);
}
bool ReadProgressBar(SkinLayout& s, const tinyxml2::XMLElement& e, SkinProgressBarInfo& i) {
    AttrReader r(s, e);
    const std::string& f = s.Document().skinFolder;
    r.ImageReq("NormalBackImage", f, i.NormalBackImage, "NUI1", false);
    r.ImageReq("NormalBarImage", f, i.NormalBarImage, "NUI2", false);
    // The mini pictures and the mark may be left out; their codes appear only when an attribute is
    // there but its picture cannot be loaded.
    r.ImageOpt("MiniBackImage", f, i.MiniBackImage, "NUI3");
    r.ImageOpt("MiniBarImage", f, i.MiniBarImage, "NUI4");
    r.ImageOpt("MarkImage", f, i.MarkImage, "NUI5");
    r.FontOpt("Font", i.Font, "NUF");
    r.ArgbOpt("FontColor", i.FontColor, "STC");
    return Finish(s, r);
}
bool ReadStatic(SkinLayout& s, const tinyxml2::XMLElement& e, SkinStaticInfo& i) {
    AttrReader r(s, e);
    r.Message("Text", i.Text);
    r.ArgbReq("BackColor", i.BackColor, "STC1");
    r.ArgbReq("FontColor", i.FontColor, "STC2");
    r.ArgbOpt("DisableFontColor", i.DisableFontColor, "STC3");
    r.ArgbOpt("CurrentColor", i.CurrentColor, "STC4");
    r.FontReq("Font", i.Font, "NUF");
    r.ImageOpt("Image", s.Document().skinFolder, i.Image, "NUI");
    r.IntOpt("Alignment", i.Alignment);
    return Finish(s, r);
}
bool ReadLabel(SkinLayout& s, const tinyxml2::XMLElement& e, SkinLabelInfo& i) {
    AttrReader r(s, e);
    r.Message("FirstText", i.FirstText);
    r.Message("SecondText", i.SecondText);
    r.ArgbReq("BackColor", i.BackColor, "STC1");
    r.ArgbReq("FontColor", i.FontColor, "STC2");
    r.FontReq("FirstFont", i.FirstFont, "NUF1");
    r.FontReq("SecondFont", i.SecondFont, "NUF2");
    r.IntOpt("Alignment", i.Alignment);
    return Finish(s, r);
}
bool ReadEdit(SkinLayout& s, const tinyxml2::XMLElement& e, SkinEditInfo& i) {
    AttrReader r(s, e);
    r.Text("Text", i.Text);
    r.RgbReq("BackColor", i.BackColor, "STR1");
    r.RgbReq("FontColor", i.FontColor, "STR2");
    r.FontReq("Font", i.Font, "NUF");
    return Finish(s, r);
}
bool ReadListView(SkinLayout& s, const tinyxml2::XMLElement& e, SkinListViewInfo& i) {
    AttrReader r(s, e);
    r.RgbReq("BackColor", i.BackColor, "STR");
    r.ArgbReq("FontColor", i.FontColor, "STC1");
    r.IntOpt("IsOwnerData", i.IsOwnerData);
    r.FontReq("Font", i.Font, "NUF1");
    r.ArgbReq("LineColor", i.LineColor, "STC2");
    // The header and the columns get readers of their own that start out without a failure, so an
    // error in the list's own attributes must end the reading here.
    if (!r.ok()) return Finish(s, r);
    // A list without this element keeps the record's header defaults; it is no error.
    if (const tinyxml2::XMLElement* h = e.FirstChildElement("Header")) {
        AttrReader hr(s, *h);
        hr.FontReq("Font", i.HeaderFont, "NUF2");
        hr.ArgbReq("FontColor", i.HeaderFontColor, "STC3");
        hr.ArgbReq("BackColor", i.HeaderBackColor, "STC4");
        if (!Finish(s, hr)) return false;
    }
    for (const tinyxml2::XMLElement* c = e.FirstChildElement("ColumnInfo"); c;
         c = c->NextSiblingElement("ColumnInfo")) {
        AttrReader cr(s, *c);
        SkinListColumn col;
        cr.Message("Name", col.Name);
        cr.IntOpt("Width", col.Width);
        // A column needs a name and a width above 0. Others are left out without an error, so
        // column indexes count only the accepted ones. The reader cannot fail here, since Message
        // and IntOpt record no errors.
        if (!col.Name.empty() && col.Width > 0) i.Columns.push_back(col);
    }
    return true;
}
// A scroll bar's four images, all required, in the record's order: the attribute names in
// that order; the n-th missing one fails with "NUI<n>".
bool ReadScrollBar(SkinLayout& s, const tinyxml2::XMLElement& e, SkinScrollBarInfo& i,
                   const std::array<const char*, 4>& names) {
    AttrReader r(s, e);
    const std::string& f = s.Document().skinFolder;
    for (std::size_t n = 0; n < names.size(); ++n)
        r.ImageReq(names[n], f, i.Images[n], "NUI" + std::to_string(n + 1), false);
    return Finish(s, r);
}
bool ReadHscroll(SkinLayout& s, const tinyxml2::XMLElement& e, SkinScrollBarInfo& i) {
    // The two kinds store their pictures in different orders: Images[0] is the span of a
    // horizontal bar but the up arrow of a vertical one.
    return ReadScrollBar(s, e, i, {"SpanImage", "LeftArrowImage", "RightArrowImage", "ThumbImage"});
}
bool ReadVscroll(SkinLayout& s, const tinyxml2::XMLElement& e, SkinScrollBarInfo& i) {
    return ReadScrollBar(s, e, i, {"UpArrowImage", "DownArrowImage", "SpanImage", "ThumbImage"});
}
bool ReadComboBox(SkinLayout& s, const tinyxml2::XMLElement& e, SkinComboBoxInfo& i) {
    AttrReader r(s, e);
    r.ImageReq("Image", s.Document().skinFolder, i.Image, "NUI", false);
    r.FontReq("Font", i.Font, "NUF");
    r.RgbReq("BackColor", i.BackColor, "STR1");
    r.RgbReq("FontColor", i.FontColor, "STR2");
    return Finish(s, r);
}
bool ReadUpDown(SkinLayout& s, const tinyxml2::XMLElement& e, SkinUpDownInfo& i) {
    AttrReader r(s, e);
    r.ImageReq("Image", s.Document().skinFolder, i.Image, "NUI", false);
    // The number is required, but nothing here checks that a control with it exists.
    r.IntReq("BuddyId", i.BuddyId, "NBI");
    return Finish(s, r);
}

// Ties an element name to the codes reported for it: readerCode for bad attributes, idCode for a
// forbidden Id of -1, createCode with createPath when the control could not be made.
struct ControlKind {
    const char* element;
    // Where -1 is allowed, such a control is created but not entered in the id table, so
    // FindSkinControl cannot reach it.
    bool idMinusOneAllowed;
    const char* readerCode;
    const char* idCode;
    const char* createCode;
    const char* createPath;
};

// The kinds that accept -1 have an empty idCode, as it is never reported for them. A new kind
// needs a row here and a branch in ReadRecord, where a name without a branch would be read as
// UpDown.
constexpr ControlKind kKinds[] = {
    {"Button", false, "FRB", "IBI", "FBC", "NUB"},
    {"CheckBox", false, "FRCB", "ICBI", "FCBC", "NUCB"},
    {"TabButton", false, "FRTB", "ITBI", "FTBC", "NUTB"},
    {"ProgressBar", false, "FRP", "IPI", "FPC", "NUPG"},
    {"Static", true, "FRS", "", "FSC", "NUST"},
    {"Label", true, "FRLB", "", "FLBC", "NUL"},
    {"Edit", false, "FRE", "IEI", "FEC", "NUEC"},
    {"ListView", false, "FRLT", "ILTI", "FLTC", "NULT"},
    {"Hscroll", true, "FRHS", "", "FHSC", "NUHS"},
    {"Vscroll", true, "FRVS", "", "FVSC", "NUVS"},
    {"ComboBox", false, "FRC", "ICI", "FCC", "NUC"},
    {"UpDown", false, "FRUD", "IUDI", "FUDC", "NUU"},
};

// Reads the record of the kind, whose concrete type the kind decides.
std::unique_ptr<SkinControlInfo> ReadRecord(SkinLayout& s, const std::string& kind, const tinyxml2::XMLElement& e,
                                            bool& ok) {
    // The head is read first, and && skips the kind's own reader when it is bad. The record is
    // returned in both cases, so the caller has to test ok before using it.
    auto run = [&](auto record, auto reader) -> std::unique_ptr<SkinControlInfo> {
        ok = ReadSkinControlInfo(s, e, *record) && reader(s, e, *record);
        return record;
    };
    if (kind == "Button") return run(std::make_unique<SkinButtonInfo>(), ReadButton);
    if (kind == "CheckBox") return run(std::make_unique<SkinCheckBoxInfo>(), ReadImageOnly<SkinCheckBoxInfo>);
    if (kind == "TabButton") return run(std::make_unique<SkinTabButtonInfo>(), ReadImageOnly<SkinTabButtonInfo>);
    if (kind == "ProgressBar") return run(std::make_unique<SkinProgressBarInfo>(), ReadProgressBar);
    if (kind == "Static") return run(std::make_unique<SkinStaticInfo>(), ReadStatic);
    if (kind == "Label") return run(std::make_unique<SkinLabelInfo>(), ReadLabel);
    if (kind == "Edit") return run(std::make_unique<SkinEditInfo>(), ReadEdit);
    if (kind == "ListView") return run(std::make_unique<SkinListViewInfo>(), ReadListView);
    if (kind == "Hscroll") return run(std::make_unique<SkinScrollBarInfo>(), ReadHscroll);
    if (kind == "Vscroll") return run(std::make_unique<SkinScrollBarInfo>(), ReadVscroll);
    if (kind == "ComboBox") return run(std::make_unique<SkinComboBoxInfo>(), ReadComboBox);
    // The names come from kKinds, so UpDown is the only one left.
    return run(std::make_unique<SkinUpDownInfo>(), ReadUpDown);
}

// A picture handed out by the loader: the decoded image with its cost in the ledger, given back
// when the last holder of the picture lets it go (a dialog's controls go with its window).
struct HeldPicture {
    HeldPicture(std::shared_ptr<PictureLedger> ledger, const std::string& name, gfx::PictureRead read)
        : ledger(std::move(ledger)), held(read.held), image(std::move(read.image)) {
        // Uses this->ledger because the parameter of the same name has been moved from and is
        // empty by now.
        spent = this->ledger->Take({name, read.work, read.timeNs}, held);
    }
    // Gives back exactly what the constructor took, including the surface bytes.
    ~HeldPicture() { ledger->Release(spent, held); }
    // A copy would release the same entry twice, so copying is ruled out.
    HeldPicture(const HeldPicture&) = delete;
    HeldPicture& operator=(const HeldPicture&) = delete;

    // Shared, so a picture that outlives its skin still returns its cost to the ledger it was
    // counted in, even after a load has put a new one in m_pictures.
    std::shared_ptr<PictureLedger> ledger;
    std::list<PictureSpending>::iterator spent;
    std::uint64_t held;
    ImagePtr image;
};

// The picture in data, called name, decoded within what the ledger has left; null when it is not
// decoded, and then, when it passed the ledger's budget, *refusal (when given) is set: the
// picture to blame and what it spent. That is the picture itself when its own surface or scans
// passed their bounds; when the work or the time ran out, the one of the skin's pictures that
// spent the most of it (the last picture may only have met what an earlier one left).
ImagePtr ReadHeldPicture(const std::shared_ptr<PictureLedger>& ledger, const std::string& name,
                         const std::string& data, int iconSize, PictureRefusal* refusal) {
    // The allowance is worked out afresh for each picture, so what earlier ones still hold narrows
    // it and what was released widens it again.
    gfx::PictureRead read = gfx::ReadPicture(data.data(), data.size(), ledger->Left(), iconSize);
    // A damaged picture does not enter this branch: it gives null and leaves *refusal as it was.
    if (read.verdict == gfx::PictureVerdict::kTooCostly && refusal) {
        // The stopped picture has no entry in the ledger, so its cost is gathered here. It must
        // live until *refusal is filled, because blamed may refer to it.
        const PictureSpending stopped{name, read.work, read.timeNs};
        const bool ownBound = read.bound == gfx::PictureBound::kHeld || read.bound == gfx::PictureBound::kScans;
        const PictureSpending& blamed = ownBound ? stopped : ledger->MostSpent(stopped);
        *refusal = {blamed.name, blamed.work, blamed.timeNs, blamed.name == name ? read.error : std::string()};
    }
    // Cost is charged only for a decoded picture; a failed attempt takes nothing from the budget
    // of those that follow.
    if (!read.image) return nullptr;
    auto held = std::make_shared<HeldPicture>(ledger, name, std::move(read));
    // Fetched before held is moved away in the next statement.
    gfx::Image* picture = held->image.get();
    // The result points at the image but shares ownership of the HeldPicture around it, so callers
    // see an ordinary picture and the last release runs the destructor that returns its cost.
    return ImagePtr(std::move(held), picture);
}

}  // namespace

// Keeps a reference to packs, which must outlive the returned sources. The other sources stay
// unset, so messages and the publisher id come from the global functions.
SkinSources PackSources(PackLibrary& packs) {
    SkinSources s;
    s.readEntry = [&packs](const std::string& path, std::string& data) { return ReadPackFile(packs, path, data); };
    return s;
}

// Frame pictures are counted in a ledger of their own, so they use up none of the skin's budget.
// The skin loads replace m_pictures but leave m_framePictures in place.
SkinLayout::SkinLayout()
    : m_pictures(std::make_shared<PictureLedger>()),
      m_framePictures(std::make_shared<PictureLedger>()),
      m_document(std::make_unique<SkinDocument>()) {}
SkinLayout::~SkinLayout() = default;

SkinLayout& SkinLayout::Instance() {
    static SkinLayout instance;
    return instance;
}

// Kinds 0 and 1 set the skin folder and the path of its skin.xml, 2 sets the logo folder, and
// other values are ignored. File names are appended directly, so a folder has to end with its
// separator. The folders reach the document only in LoadSkinDocument and must be set before it.
void SkinLayout::SetSkinFolder(int kind, const std::string& folder) {
    if (kind == 0 || kind == 1) {
        m_skinFolder = folder;
        m_skinXmlPath = folder + "skin.xml";
    } else if (kind == 2) {
        m_logoFolder = folder;
    }
}

// Puts the context in front of the path gathered so far, while the code replaces the earlier one.
// With path "NUFN2_Arial", context "FC" gives "FC_NUFN2_Arial"; with an empty path the context
// stands alone.
void SkinLayout::SetSkinError(const std::string& context, const std::string& code) {
    m_errorCode = code;
    m_errorPath = m_errorPath.empty() ? context : context + "_" + m_errorPath;
}

// Prefers the code a reader left. Without one it joins the parser's error number and row, such as
// "7_12" for error 7 in row 12, or "0_0" when the parser found no error.
std::string SkinLayout::SectionErrorText() const {
    if (!m_document->errorText.empty()) return m_document->errorText;
    // The parser counts rows from 1 (0 without an error) and tells no column.
    return std::to_string(static_cast<int>(m_document->ErrorID())) + "_" + std::to_string(m_document->ErrorLineNum());
}

std::string SkinLayout::Lookup(const std::string& text) const {
    return m_sources.lookupMessage ? m_sources.lookupMessage(text) : LookupMessage(text);
}

ImagePtr SkinLayout::LoadImage(const std::string& folder, const std::string& name, std::string* refusal) {
    // Null stands for several cases: no reader set, an empty name, an unreadable entry or a
    // picture that was not decoded. Only a passed budget also fills *refusal.
    if (!m_sources.readEntry || name.empty()) return nullptr;
    std::string data;
    if (!m_sources.readEntry(folder + name, data)) return nullptr;
    PictureRefusal blamed;
    ImagePtr image = ReadHeldPicture(m_pictures, name, data, 32, &blamed);
    // A damaged picture is missing, as before; one whose decoding passed the skin's budget is
    // refused naming the picture that spent it.
    if (!blamed.name.empty()) {
        // Kept with its spending until the next skin load resets it. The picture named can be an
        // earlier one than the one just asked for.
        m_pictureRefusal = blamed;
        if (refusal) *refusal = "PIX_" + blamed.name;
    }
    return image;
}

// Decodes without a name and without a refusal, so the caller learns of a failure only by the
// null.
ImagePtr SkinLayout::DecodeFramePicture(const std::string& data, int iconSize) {
    return ReadHeldPicture(m_framePictures, std::string(), data, iconSize, nullptr);
}

int SkinLayout::PublisherId() const {
    return m_sources.publisherId ? m_sources.publisherId() : GetPublisherId();
}

bool SkinLayout::LoadSkinDocument(const std::string* text) {
    // A null text stands for a description that was not obtained, which has a code of its own; an
    // empty string goes to the parser.
    if (text == nullptr) {
        SetSkinError("", "NBU");
        return false;
    }
    // Skins arrive by self-update: a description past a bound, or one that is not UTF-8, is
    // refused with the place it went wrong as its path.
    const XmlTextCheck check = ParseXmlText(*m_document, *text, XmlTextRule::kUtf8, kMaxSkinDescriptionBytes);
    // Row and column joined, so row 12, column 5 gives "12_5". Nesting that is too deep is
    // reported by its row alone.
    const std::string place = std::to_string(check.row) + "_" + std::to_string(check.column);
    switch (check.fault) {
        case XmlTextFault::kTooDeep:
            SetSkinError("NEST_" + std::to_string(check.row), "OPX");
            return false;
        case XmlTextFault::kNotUtf8:
            SetSkinError("UTF8_" + place, "OPX");
            return false;
        case XmlTextFault::kTooLarge:
            SetSkinError("SIZE_" + place, "OPX");
            return false;
        case XmlTextFault::kTooManyAttributes:
            SetSkinError("ATTR_" + place, "OPX");
            return false;
        case XmlTextFault::kNone:
            break;
    }
    // Text within the bounds can still be malformed or have no root element; both end in the "OPX"
    // error below.
    if (!m_document->Error() && m_document->RootElement() != nullptr) {
        // The document works on copies of the folders, so ReadSelfUpdateDlg can redirect its logo
        // folder without changing what SetSkinFolder stored.
        m_document->skinFolder = m_skinFolder;
        m_document->logoFolder = m_logoFolder;
        return true;
    }
    SetSkinError(SectionErrorText(), "OPX");
    return false;
}

// Each child's element name is the key and its content the new text: an element Abc holding "Hi"
// sets "Abc" to "Hi". Both loads run this before reading sections, since titles are looked up
// while they are read.
void SkinLayout::ApplyReplaceMessage() {
    const tinyxml2::XMLElement* root = m_document->RootElement();
    const tinyxml2::XMLElement* rm = Child(root, "ReplaceMessage");
    if (!rm) return;
    for (const tinyxml2::XMLElement* c = rm->FirstChildElement(); c; c = c->NextSiblingElement()) {
        std::string key = c->Value() ? c->Value() : "";
        std::string text = c->GetText() ? c->GetText() : "";
        // A key or text that is too long is emptied, not skipped: the replacement is still made
        // with what is left.
        if (!FitsUnits(key, kTextWidth)) key.clear();
        if (!FitsUnits(text, kTextWidth)) text.clear();
        if (m_sources.replaceMessage) m_sources.replaceMessage(key, text);
        else ReplaceMessage(key, text);
    }
}

bool SkinLayout::ReadSkinFont(const tinyxml2::XMLElement& e) {
    const char* familyAttr = e.Attribute("FontFamily");
    std::string family = familyAttr && FitsUnits(familyAttr, kTextWidth) ? familyAttr : "";
    const char* nameAttr = e.Attribute("Name");
    const std::string key = nameAttr ? nameAttr : "";
    std::unique_ptr<gfx::Font> font;
    if (!family.empty() && gfx::IsFontInstalled(family)) {
        // The size is required only for an installed family; the fallback below does not use it.
        const char* size = e.Attribute("Size");
        if (size == nullptr) {
            SetSkinErrorPath("NUFN2_" + family);
            return false;
        }
        const char* style = e.Attribute("Style");
        unsigned bits = gfx::kRegular;
        const std::string st = style ? style : "";
        // The names are compared exactly, so "bold" or an unlisted style gives the regular face.
        if (st == "Bold") bits = gfx::kBold;
        else if (st == "Italic") bits = gfx::kItalic;
        else if (st == "BoldItalic") bits = gfx::kBold | gfx::kItalic;
        else if (st == "Underline") bits = gfx::kUnderline;
        else if (st == "Strikeout") bits = gfx::kStrikeout;
        font = std::make_unique<gfx::Font>(family, double(ParseLong(size)), bits);
    } else {
        // Not installed (after the alias file): the desktop's font, size and style unused.
        font = std::make_unique<gfx::Font>(gfx::Font::Desktop());
    }
    // Each font has its own allocation, so pointers handed out stay good while the table grows. A
    // second font under the same key is stored too, but GetSkinFont finds the first.
    m_fonts.emplace_back(key, std::move(font));
    return true;
}

bool SkinLayout::ReadCommonFonts() {
    const tinyxml2::XMLElement* common = Child(m_document->RootElement(), "Common");
    if (!common) {
        SetSkinError("NUE", "MC");
        return false;
    }
    // A Common element without fonts is accepted; lookups then give null and the readers that need
    // a font fail.
    for (const tinyxml2::XMLElement* f = common->FirstChildElement("Font"); f; f = f->NextSiblingElement("Font")) {
        if (!ReadSkinFont(*f)) {
            SetSkinError("FC", "MC");
            return false;
        }
    }
    return true;
}

bool SkinLayout::LoadSelfUpdateSkin(win::WindowSystem& /*system*/, win::HWND window) {
    m_frameWindow = window;
    // The old fonts go before the new table is built, together with the cached pointers into them.
    DeleteSkinFonts();
    if (!m_document->RootElement()) {
        SetSkinError("NUE", "MC");
        return false;
    }
    // Messages come first and fonts second, because the sections and controls read later look up
    // both.
    ApplyReplaceMessage();
    if (!ReadCommonFonts()) return false;
    // Each skin's pictures count for that skin alone.
    m_pictures = std::make_shared<PictureLedger>();
    m_pictureRefusal = {};
    if (!ReadSelfUpdateDlg(*this, Child(m_document->RootElement(), "SelfUpdateDlg"))) {
        SetSkinError(SectionErrorText(), "GSU");
        return false;
    }
    return true;
}

bool SkinLayout::LoadGameSkin(win::WindowSystem* system, win::HWND window) {
    // Returns without recording an error, unlike the failures below.
    if (window == win::kNoWindow || system == nullptr) return false;
    m_frameWindow = window;
    DeleteSkinFonts();
    const tinyxml2::XMLElement* root = m_document->RootElement();
    if (!root) {
        SetSkinError("NUE", "MC");
        return false;
    }
    ApplyReplaceMessage();
    if (!ReadCommonFonts()) return false;
    // The self-update dialog has closed before the game skin loads: its pictures are given back,
    // and the game skin's count for it alone.
    m_selfUpdateDlg.NormalBackImage.reset();
    m_selfUpdateDlg.PostImage.reset();
    m_pictures = std::make_shared<PictureLedger>();
    m_pictureRefusal = {};
    // Adds the section's code to whatever its reader left: a bad NormalSize in the frame gives
    // code "GFR" and, if no path was set before, the path "STS".
    auto section = [&](bool ok, const char* code) {
        if (!ok) SetSkinError(SectionErrorText(), code);
        return ok;
    };
    const tinyxml2::XMLElement* frame = Child(root, "Frame");
    if (!section(ReadFrame(*this, frame), "GFR")) return false;
    // Needs the colour ReadFrame has just stored. It records its own error, so it is not wrapped
    // in section.
    if (!SetWindowColorKey(system, window, m_frame.TransparentColor)) return false;
    if (!section(ReadMainDlg(*this, frame), "GMD")) return false;
    if (!section(ReadDetailView(*this, Child(root, "DetailViewDlg")), "GDV")) return false;
    if (!section(ReadMessageBoxEx(*this, Child(root, "MessageBoxEx")), "GMB")) return false;
    if (!section(ReadClientDownload(*this, Child(root, "ClientDownloadDlg")), "GCD")) return false;
    if (!section(ReadSettingDialog(*this, Child(root, "SettingDialog")), "GSD")) return false;
    if (!section(ReadSettingTab(*this, Child(root, "SettingGeneralTab"), m_settingGeneralTab), "GSG"))
        return false;
    // The publisher decides which tabs a skin must describe: 1 needs only the general tab, 3 needs
    // the general, advanced and region tabs, and the others need general and advanced.
    const int publisher = PublisherId();
    if (publisher != 1 &&
        !section(ReadSettingTab(*this, Child(root, "SettingAdvancedTab"), m_settingAdvancedTab),
                 "GSA"))
        return false;
    if (publisher == 3 &&
        !section(ReadSettingTab(*this, Child(root, "SettingRegionTab"), m_settingRegionTab), "GSR"))
        return false;
    if (!section(ReadLevelToolTip(*this, Child(root, "LevelToolTip")), "GLT")) return false;
    // Set only after the last section has been read; the early returns above leave it as it was.
    m_loaded = 1;
    return true;
}

bool SkinLayout::SetWindowColorKey(win::WindowSystem* system, win::HWND window, Colorref colour) {
    // Colour 0, which is black, is refused together with a missing system or a dead window, all
    // under one code.
    if (system == nullptr || window == win::kNoWindow || colour == 0 || !system->IsWindow(window)) {
        SetSkinError("", "NUP1");
        return false;
    }
    // The key belongs on the top-level window, which may be an ancestor of the one passed in.
    system->SetColorKey(system->GetTopLevel(window), gfx::ArgbFromColorref(colour));
    return true;
}

// Looks for name below the root and, when child is given, for child inside it. "Frame" with
// "MainDlg" builds the controls in that inner element and reports errors under "MainDlg"; a
// missing child is reported under "Frame".
bool SkinLayout::CreateSkinControls(const std::string& name, const std::string* child, win::WindowSystem& system,
                                    win::HWND parent) {
    const tinyxml2::XMLElement* e = Child(m_document->RootElement(), name.c_str());
    if (!e) {
        SetSkinError(name, "NFR");
        return false;
    }
    std::string context = name;
    if (child) {
        e = Child(e, child->c_str());
        if (!e) {
            SetSkinError(name, "NFC");
            return false;
        }
        context = *child;
    }
    return BuildSkinControls(e, context, system, parent);
}

bool SkinLayout::BuildSkinControls(const tinyxml2::XMLElement* element, const std::string& context,
                                   win::WindowSystem& system, win::HWND parent) {
    if (!element) {
        SetSkinError("", "IVE");
        return false;
    }
    // Controls are made in document order and the first failure ends the work. Those made before
    // it are not undone here: they keep their windows and their table entries.
    for (const tinyxml2::XMLElement* c = element->FirstChildElement(); c; c = c->NextSiblingElement()) {
        const ControlKind* kind = nullptr;
        for (const auto& k : kKinds) {
            if (std::strcmp(c->Value(), k.element) == 0) kind = &k;
        }
        // Elements with other names are passed over without an error, so a dialog element may hold
        // more than controls.
        if (!kind) continue;
        bool ok = false;
        std::unique_ptr<SkinControlInfo> record = ReadRecord(*this, kind->element, *c, ok);
        if (!ok) {
            SetSkinError(context, kind->readerCode);
            return false;
        }
        if (!kind->idMinusOneAllowed && record->Id == -1) {
            SetSkinError(context, kind->idCode);
            return false;
        }
        // The XML cannot supply these two, so they are added between reading the record and
        // creating the window that needs them.
        record->Parent = parent;
        record->System = &system;
        // Finds only kinds registered beforehand, as RegisterSkinListView does for the list. A
        // kind without a factory takes the same error branch as a failed window.
        const SkinControlFactory factory = FindSkinControlFactory(kind->element);
        CSkinBase* control = factory ? factory() : nullptr;
        // A control whose window could not be made is reported, never entered.
        if (control == nullptr || !control->CreateFromSkin(record.get())) {
            delete control;
            // The path is set first because SetSkinError puts the context in front of it: a list
            // in MainDlg gives "MainDlg_NULT" with code "FLTC".
            SetSkinErrorPath(kind->createPath);
            SetSkinError(context, kind->createCode);
            return false;
        }
        // The std::string makes this a comparison of contents, not of pointers. The cast relies on
        // ReadRecord having made the record type that belongs to this name.
        if (kind->element == std::string("Static")) {
            control->GetControlWindow()->SetWindowText(static_cast<SkinStaticInfo*>(record.get())->Text);
        } else if (kind->element == std::string("Edit")) {
            control->GetControlWindow()->SetWindowText(static_cast<SkinEditInfo*>(record.get())->Text);
        }
        const bool unmapped = kind->idMinusOneAllowed && record->Id == -1;
        // The table holds a plain pointer, while the control belongs to its window. An entry
        // therefore has to be removed when that window goes, or a later lookup returns a dead
        // object.
        if (!unmapped) m_controls.emplace_back(record->Id, control);
    }
    return true;
}

// When an id was entered twice the first control made is returned; an unknown id gives null.
CSkinBase* SkinLayout::FindSkinControl(int id) const {
    for (const auto& [cid, control] : m_controls) {
        if (cid == id) return control;
    }
    return nullptr;
}

void SkinLayout::RemoveSkinControl(int id) {
    // By the id stored with the entry: a control of a dialog that did not bind it may be gone
    // with its window already, and must not be touched.
    for (auto it = m_controls.begin(); it != m_controls.end(); ++it) {
        if (it->first == id) {
            // Returns at once because erasing invalidates the iterator. If the id was entered
            // twice, the second entry stays and is found from then on.
            m_controls.erase(it);
            return;
        }
    }
}

// Null for an unknown key, which FontReq turns into an error.
const gfx::Font* SkinLayout::GetSkinFont(const std::string& key) const {
    for (const auto& [k, font] : m_fonts) {
        if (k == key) return font.get();
    }
    return nullptr;
}

// The pointer has lost its type, so the caller must cast it to the layout struct belonging to the
// name. It points at a member of this object and must not be deleted. Frame is not among the
// names; like an unknown one it records "NUS" and gives null.
void* SkinLayout::GetDialogLayout(const std::string& name) {
    if (name == "MainDlg") return &m_mainDlg;
    if (name == "DetailViewDlg") return &m_detailViewDlg;
    if (name == "MessageBoxEx") return &m_messageBoxEx;
    if (name == "SettingDialog") return &m_settingDialog;
    if (name == "SettingGeneralTab") return &m_settingGeneralTab;
    if (name == "SettingAdvancedTab") return &m_settingAdvancedTab;
    if (name == "SettingRegionTab") return &m_settingRegionTab;
    if (name == "ClientDownloadDlg") return &m_clientDownloadDlg;
    if (name == "SelfUpdateDlg") return &m_selfUpdateDlg;
    if (name == "LevelToolTip") return &m_levelToolTip;
    SetSkinError(name, "NUS");
    return nullptr;
}

void SkinLayout::DeleteSkinFonts() {
    // The title font caches point into the table: they go with it.
    m_mainDlg.TitleFontCache = nullptr;
    m_clientDownloadDlg.TitleFontCache = nullptr;
    m_settingDialog.TitleFontCache = nullptr;
    m_levelToolTip.FontCache = nullptr;
    // Controls copied their font pointers when they were created and are not told of this, so
    // their windows have to be gone before it runs.
    m_fonts.clear();
}

void SkinLayout::UnloadSkin() {
    // Drops the entries without deleting the controls, which end with their windows.
    m_controls.clear();
    DeleteSkinFonts();
    // A reset drops only the layout's share: the cost goes back to the ledger once no other holder
    // has the picture.
    m_mainDlg.NormalBackImage.reset();
    m_mainDlg.MiniBackImage.reset();
    m_mainDlg.PostImage.reset();
    m_mainDlg.CompanyImage.reset();
    m_selfUpdateDlg.NormalBackImage.reset();
    m_selfUpdateDlg.PostImage.reset();
    m_detailViewDlg.NormalBackImage.reset();
    m_clientDownloadDlg.NormalBackImage.reset();
    m_settingDialog.NormalBackImage.reset();
    m_settingGeneralTab.NormalBackImage.reset();
    m_settingAdvancedTab.NormalBackImage.reset();
    m_settingRegionTab.NormalBackImage.reset();
    m_levelToolTip.ArrowImage.reset();
    // After this the document has no root, so both loads report "NUE" until LoadSkinDocument has
    // parsed a new text.
    m_document->Clear();
}

}  // namespace qv::skin
