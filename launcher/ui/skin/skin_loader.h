// The skin loader: turns a skin description ("skin.xml" in the skin archive) into the one
// process-wide skin state: fonts, the frame's and the dialogs' layout records with their
// images, and, when a dialog is created, its skinned controls.
//
// Every failure leaves a short upper-case error code of the failing step and an error path
// that puts each outer context in front of the inner one, joined by "_" (a failed control
// of the main dialog gives code "FRB" and path "MainDlg_RB_STD1"). The callers put both into
// the launcher's error record. Nothing is shown here. A picture whose decoding passes what the
// skin's pictures may cost (below) is stopped there and fails where a missing one would, its
// error text naming the picture that spent the budget: "PIX_<picture>" (code "GMD" and path
// "PIX_main_normal.png" for the main dialog's background, "FRB" and "MainDlg_PIX_btn_start.png"
// for a button's strip; "FRB" and "MainDlg_PIX_main_normal.png" when the background spent most
// of what the strip then passed).
//
// The loader reaches the skin archive and the message table through SkinSources, so tests
// feed it from memory. User-interface thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/util/xml_text.h"
#include "launcher/ui/skin/skin_control.h"
#include "launcher/ui/skin/skin_records.h"
#include "platform/window/gfx.h"
#include "platform/window/picture_reader.h"
#include "platform/window/window.h"

namespace qv {
class PackLibrary;
}

namespace qv::skin {

struct PictureLedger;

struct SkinSources {
    // Whole data of an archive entry ("Skin\default\Eng\skin.xml"); false when missing.
    std::function<bool(const std::string& path, std::string& data)> readEntry;
    // Message text of a key, backslash-n already expanded; the key itself when unknown.
    // Unset: the launcher's message table (LookupMessage, ReplaceMessage).
    std::function<std::string(const std::string& key)> lookupMessage;
    // Replaces the text of a known key; unknown keys change nothing.
    std::function<void(const std::string& key, const std::string& text)> replaceMessage;
    // The publisher of this launch (1, 2, 3 or 0). Unset: the process-wide instance name's.
    std::function<int()> publisherId;
};

// The largest skin description read; the shipped ones are about 20 KB.
constexpr std::size_t kMaxSkinDescriptionBytes = 256 * 1024;

// A skin's pictures together, counted by the picture reader as it decodes them (ReadPicture,
// platform/window/picture_reader.h) over the pictures still held: the work and the processor
// time their decoding took and the bytes their surfaces hold. Each picture may spend what the
// skin's pictures have left, and is stopped as soon as it passes that; the refusal names the
// picture that spent the most of what ran out. Both figures are given back when the last record or
// control holding a picture lets it go, and each skin's pictures count for that skin alone (the
// self-update dialog's are given back before the game skin loads). The work is what one picture
// may take, so the first window (the skin's load with every dialog's backgrounds, then the main
// dialog's controls) is drawn, or refused, within a second on one core; the bytes hold a
// 3,840 x 2,160 background beside the rest of a skin and keep the program under 256 MiB
// (docs/launcher-ui.md). The frame's own pictures (its icons, the licence band) have a budget of
// the same size apart.
constexpr std::uint64_t kMaxSkinPictureWork = gfx::kMaxPictureWork;
// The processor time the skin's pictures took to decode, read by the picture reader from the
// decoding thread's clock as it runs: the bound of the work no price foresaw (docs/window.md).
constexpr std::uint64_t kMaxSkinPictureTimeNs = gfx::kMaxPictureTimeNs;
constexpr std::uint64_t kMaxSkinPictureHeld = std::uint64_t{96} << 20;

// The picture a skin's load was refused for, and what its decoding spent (the work, in the
// picture reader's units, and the processor time); why, in the reader's words, when it is the
// picture whose decoding was stopped.
struct PictureRefusal {
    std::string name;
    std::uint64_t work = 0;
    std::uint64_t timeNs = 0;
    std::string why;
};

// Entries from the launcher's archives (ReadPackFile of the library); messages from the
// launcher's message table.
SkinSources PackSources(PackLibrary& packs);

// The parsed description with the folders in force when it was parsed.
struct SkinDocument : XmlTextDocument {
    std::string skinFolder;
    std::string logoFolder;
    std::string errorText;  // the text the last section reader recorded; not cleared by a parse
};

class SkinLayout {
public:
    SkinLayout();
    ~SkinLayout();
    SkinLayout(const SkinLayout&) = delete;
    SkinLayout& operator=(const SkinLayout&) = delete;

    // The process-wide skin state.
    static SkinLayout& Instance();

    void SetSources(SkinSources sources) { m_sources = std::move(sources); }

    // Kinds 0 and 1: the skin folder (with the description path); kind 2: the logo folder.
    // Folders end with a backslash.
    void SetSkinFolder(int kind, const std::string& folder);
    std::string GetSkinFolder() const { return m_skinFolder; }
    std::string GetLogoFolder() const { return m_logoFolder; }
    const std::string& SkinXmlPath() const { return m_skinXmlPath; }

    // Parses the description. "NBU" without text, "OPX" when the XML is rejected: the path is
    // "NEST_<row>" past the nesting bound, "UTF8_<row>_<column>" at a byte that is not UTF-8,
    // "SIZE_<row>_<column>" at the first byte past kMaxSkinDescriptionBytes,
    // "ATTR_<row>_<column>" at a tag that could carry more than kMaxXmlAttributes attributes,
    // else the parser's "<error id>_<row>".
    bool LoadSkinDocument(const std::string* text);
    bool LoadSelfUpdateSkin(win::WindowSystem& system, win::HWND window);
    bool LoadGameSkin(win::WindowSystem* system, win::HWND window);

    std::string GetSkinErrorCode() const { return m_errorCode; }
    std::string GetSkinErrorPath() const { return m_errorPath; }
    // The picture the current skin's load was last refused for ("PIX_<name>" in the error path)
    // and what it spent; an empty name when none was.
    const PictureRefusal& LastPictureRefusal() const { return m_pictureRefusal; }

    // Builds the controls of a dialog element (or of its child element) onto parent.
    bool CreateSkinControls(const std::string& name, const std::string* child, win::WindowSystem& system,
                            win::HWND parent);
    CSkinBase* FindSkinControl(int id) const;
    // Removes the first entry whose control's own id is id; the control is not deleted.
    void RemoveSkinControl(int id);
    std::size_t ControlCount() const { return m_controls.size(); }

    // The first font stored under the key, or null.
    const gfx::Font* GetSkinFont(const std::string& key) const;
    std::size_t FontCount() const { return m_fonts.size(); }

    // The layout record of a dialog element: a pointer to one of the records below, or null
    // with code "NUS". Cast by the caller to the element's record type.
    void* GetDialogLayout(const std::string& name);
    Pair GetFrameSize(bool compact) const { return compact ? m_frame.MiniSize : m_frame.NormalSize; }

    // Gives the window's top-level window a colour key; "NUP1" for no window or colour 0.
    bool SetWindowColorKey(win::WindowSystem* system, win::HWND window, Colorref colour);

    // Frees controls' map entries, fonts, layout images and the document.
    void UnloadSkin();

    int m_loaded = 0;    // 1 once the game skin loaded; never reset
    int m_miniMode = 0;  // 1 while the frame is compact

    FrameLayout m_frame;
    MainDlgLayout m_mainDlg;
    SelfUpdateDlgLayout m_selfUpdateDlg;
    DetailViewDlgLayout m_detailViewDlg;
    MessageBoxExLayout m_messageBoxEx;
    ClientDownloadDlgLayout m_clientDownloadDlg;
    SettingDialogLayout m_settingDialog;
    SettingTabLayout m_settingGeneralTab;
    SettingTabLayout m_settingAdvancedTab;
    SettingTabLayout m_settingRegionTab;
    LevelToolTipLayout m_levelToolTip;

    // ---- used by the readers ----
    void SetSkinError(const std::string& context, const std::string& code);
    void SetSkinErrorPath(const std::string& text) { m_errorPath = text; }
    std::string SectionErrorText() const;
    std::string Lookup(const std::string& text) const;
    // The picture folder + name, decoded within what the skin's pictures have left; null when
    // missing or undecodable, or when its decoding passed the budget: then *refusal (when given)
    // is its error text, "PIX_<name>".
    ImagePtr LoadImage(const std::string& folder, const std::string& name, std::string* refusal = nullptr);
    // A picture of the frame's own (an icon entry of iconSize, the licence band), decoded within
    // the frame's pictures' budget; null when it is not decoded.
    ImagePtr DecodeFramePicture(const std::string& data, int iconSize = 32);
    SkinDocument& Document() { return *m_document; }

private:
    void DeleteSkinFonts();
    bool ReadCommonFonts();
    bool ReadSkinFont(const tinyxml2::XMLElement& element);
    void ApplyReplaceMessage();
    bool BuildSkinControls(const tinyxml2::XMLElement* element, const std::string& context, win::WindowSystem& system,
                           win::HWND parent);
    int PublisherId() const;

    SkinSources m_sources;
    // What the current skin's pictures still held cost, and the frame's own.
    std::shared_ptr<PictureLedger> m_pictures;
    std::shared_ptr<PictureLedger> m_framePictures;
    PictureRefusal m_pictureRefusal;
    std::vector<std::pair<int, CSkinBase*>> m_controls;
    std::deque<std::pair<std::string, std::unique_ptr<gfx::Font>>> m_fonts;
    win::HWND m_frameWindow = win::kNoWindow;
    std::string m_skinXmlPath;
    std::string m_skinFolder;
    std::string m_logoFolder;
    std::unique_ptr<SkinDocument> m_document;
    std::string m_errorPath;
    std::string m_errorCode;
};

}  // namespace qv::skin
