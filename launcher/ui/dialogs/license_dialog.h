// The licence agreement dialog of the start-up: one or two licence texts in rich text from the
// pack archives ("License\<version>\<locale>\license_<n>.rtf", n = 0 and 1), each with a check
// box the user must tick, and the buttons Agree and Cancel. Agree ends the dialog with IDOK
// only when every page is ticked (else it says so); Cancel, Escape and closing ask whether to
// leave the launcher and end it with IDCANCEL on OK. Links in the texts open in the user's
// browser, web addresses only.
//
// Unlike the skinned dialogs it is an ordinary dialog with fixed metrics: a white band with
// title, subtitle and the publisher's top image, the pages under it, the buttons at the bottom.
// Without any page it shows launcher error 23 "IV" in a system box and destroys its parent (the
// frame), which ends the launcher. User-interface thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/window/controls.h"
#include "platform/window/gfx.h"
#include "platform/window/native_controls.h"
#include "platform/window/window.h"

namespace qv::win {
class MessageBoxService;
class UrlOpener;
}  // namespace qv::win

namespace qv::dialogs {

// Control ids and metrics (client pixels).
inline constexpr int kLicenseAgree = 1003;
inline constexpr int kLicensePageFirst = 1100;   // rich-text views 1100, 1101
inline constexpr int kLicenseCheckFirst = 1200;  // check boxes 1200, 1201
inline constexpr int kLicenseMaxPages = 2;
inline constexpr int kLicenseBandHeight = 57;
inline constexpr int kLicenseWidth = 500;
inline constexpr int kLicensePageStep = 190;     // a page, its check box and the space below
inline constexpr const char* kLicensePathFormat = "License\\%d\\%s\\license_%d.rtf";
inline constexpr const char* kLicenseTopImage = "top_image.bmp";
inline constexpr const char* kLicenseBoxCaption = "QVLauncher";
// Longest link address handed on, in UTF-16 units.
inline constexpr std::size_t kLicenseMaxLinkUnits = 2083;

// Where the controls go for a number of pages: plain arithmetic, checked without windows.
struct LicenseLayout {
    win::Rect pages[kLicenseMaxPages];
    win::Rect checks[kLicenseMaxPages];
    win::Rect agree, cancel;
    win::Size client;  // the dialog's client size
};
LicenseLayout ComputeLicenseLayout(int pageCount);

struct LicenseDialogServices {
    // The whole entry of an archive path ("License\3\Eng\license_0.rtf"); the program passes the
    // launcher's ReadPackFile, which records a missing entry in the error record.
    std::function<bool(const std::string& path, std::string& data)> readPackFile;
    win::MessageBoxService* messageBox = nullptr;  // the must-agree notice and the leave question
    win::UrlOpener* urlOpener = nullptr;           // links of the pages
    std::shared_ptr<gfx::Image> smallIcon;         // the frame's small icon
    // Decodes the band's picture; the program passes the skin loader's DecodeFramePicture, which
    // counts it in the frame's pictures' budget. Unset: within one picture's bounds alone.
    std::function<std::shared_ptr<gfx::Image>(const std::string& data)> decodePicture;
};

class CLicenseDialog final : public win::Dialog {
public:
    explicit CLicenseDialog(LicenseDialogServices services);
    ~CLicenseDialog() override;

    void SetLicenseVersion(int version) { m_version = version; }
    void SetLocale(std::string locale) { m_locale = std::move(locale); }
    // The company-logo folder of the skin pack, ending with a backslash.
    void SetLogoFolder(std::string folder) { m_logoFolder = std::move(folder); }
    void SetDesktopSize(win::Size size) { m_desktop = size; }

    // Runs the dialog modally over parent: IDOK (agreed), IDCANCEL (leave), -1 (no page; the
    // error was shown and parent destroyed).
    int RunModal(win::WindowSystem& system, win::HWND parent);

    int PageCount() const { return m_pageCount; }
    // The pack path a shown page came from.
    const std::string& PagePath(int k) const { return m_pages[k].path; }
    win::RichTextWindow* PageView(int k) const { return m_pages[k].view.get(); }
    win::ButtonWindow* PageCheck(int k) const { return m_pages[k].check.get(); }
    bool HasTopImage() const { return m_topImage != nullptr; }

    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

private:
    struct Page {
        std::string path;
        std::string text;
        std::unique_ptr<win::RichTextWindow> view;
        std::unique_ptr<win::ButtonWindow> check;
    };

    bool OnInitDialog();
    bool LoadPages();
    void SetUpPages();
    void SetTexts();
    void LayoutPages();
    void OnPaint(gfx::Canvas& canvas);
    void OnAgree();
    void OnCancel();
    void OnLink(const win::LinkNotify& link);

    LicenseDialogServices m_services;
    int m_version = 0;
    std::string m_locale;
    std::string m_logoFolder;
    win::Size m_desktop{1024, 768};
    std::string m_title, m_subtitle;
    gfx::Font m_titleFont, m_subtitleFont;
    std::shared_ptr<gfx::Image> m_topImage;
    Page m_pages[kLicenseMaxPages];
    int m_pageCount = 0;
    win::ButtonWindow m_agree, m_cancel;
};

}  // namespace qv::dialogs
