// The settings dialog and its pages on the skin engine: "SettingDialog" with OK, Cancel,
// Close, Defaults and the tab buttons; "SettingGeneralTab" (install folder, installer
// deletion, peer-to-peer and automatic start), "SettingAdvancedTab" (launcher language, game
// language, update languages) and "SettingRegionTab" (game region, KVB). The values live in
// SettingsModel and its page models; the windows show them and pass the user's changes on.
#pragma once

#include <memory>
#include <span>

#include "launcher/ui/dialogs/settings_logic.h"
#include "launcher/ui/dialogs/skin_dialog.h"
#include "platform/window/services.h"

namespace qv::dialogs {

// What the three pages share: the settings dialog places them, so their background drags
// nothing; their controls are bound from a table that names the message each static shows.
class SettingsPage : public SkinDialog {
public:
    struct ControlText {
        int id;
        const char* key;  // null: no text
    };

protected:
    SettingsPage(std::string name, win::HWND ownerFrame, skin::SkinLayout& skin);
    // Binds the controls in the table's order and sets the texts; false when one is missing.
    bool BindPageControls(std::span<const ControlText> controls);
};

class CSettingsGeneralDialog final : public SettingsPage {
public:
    CSettingsGeneralDialog(GeneralPageModel& model, const ServerInfo& server, int publisherId, win::HWND ownerFrame,
                           skin::SkinLayout& skin, win::FolderPicker* picker);
    bool BindControls() override;
    // The edit field's text (empty without the edit field).
    std::string GetInstallPathText() const;
    // The model's path into the edit field.
    void ShowInstallPath();
    // The model's values into the check boxes, by the server's flags.
    void RefreshControls();

protected:
    void OnCommand(int id, int code) override;
    void OnSized() override;

private:
    void ApplyPair(const ChoicePair& pair, int use, int useLabel, int unuse, int unuseLabel);
    // The user's click on one box of a pair into the model and back into both boxes.
    void ChooseShown(ChoicePair& pair, int& value, int use, int unuse, int clicked);
    GeneralPageModel& m_model;
    const ServerInfo& m_server;
    int m_publisherId;
    win::FolderPicker* m_picker;
};

class CSettingsAdvancedDialog final : public SettingsPage {
public:
    CSettingsAdvancedDialog(LanguagePageModel& model, win::HWND ownerFrame, skin::SkinLayout& skin);
    bool BindControls() override;
    // The model's selections and flags into the controls.
    void Refresh();
    // The combo boxes' selections into the model.
    void ReadSelections();

protected:
    void OnCommand(int id, int code) override;

private:
    LanguagePageModel& m_model;
};

class CSettingsRegionDialog final : public SettingsPage {
public:
    CSettingsRegionDialog(RegionPageModel& model, win::HWND ownerFrame, skin::SkinLayout& skin);
    bool BindControls() override;
    void Refresh();
    void ReadSelections();

protected:
    void OnCommand(int id, int code) override;

private:
    RegionPageModel& m_model;
};

class CSettingsDialog final : public SkinDialog {
public:
    // ownerFrame: the launcher's frame, taken down when the dialog cannot be built.
    CSettingsDialog(LauncherConfig& config, SettingsContext context, win::HWND ownerFrame,
                    skin::SkinLayout& skin = skin::SkinLayout::Instance(), win::FolderPicker* picker = nullptr);
    ~CSettingsDialog() override;

    // Runs the dialog modally over owner: IDOK after a save, IDCANCEL after cancel or close,
    // -1 when it could not be built.
    int Run(win::WindowSystem& system, win::HWND owner);

    bool BindControls() override;
    SettingsModel& Model() { return m_model; }
    CSettingsGeneralDialog* GeneralPage() const { return m_generalPage.get(); }
    CSettingsAdvancedDialog* LanguagePage() const { return m_advancedPage.get(); }
    CSettingsRegionDialog* RegionPage() const { return m_regionPage.get(); }
    void SelectPage(int index);

protected:
    bool OnInitialized() override;
    void OnCommand(int id, int code) override;
    void OnSized() override;

private:
    bool CreatePages();
    void Ok();
    void Defaults();

    SettingsModel m_model;
    SettingsContext m_context;
    win::FolderPicker* m_picker;
    std::unique_ptr<CSettingsGeneralDialog> m_generalPage;
    std::unique_ptr<CSettingsAdvancedDialog> m_advancedPage;
    std::unique_ptr<CSettingsRegionDialog> m_regionPage;
    int m_tabCount = 0;
};

}  // namespace qv::dialogs
