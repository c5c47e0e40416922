/*
 * Asks for the uninstallation password in a modal dialog and returns what was typed. The Uninstall
 * button's handler copies the text into _entered before it ends the modal loop, and
 * runUninstallDialog takes it from there once ShowModal returns. Leaving by Exit never fills
 * _entered, so the caller then gets an empty string.
 */
#include "Vettor/Dialogs/UninstallDialog.h"

#include "Vettor/Actions/Texts.h"
#include "Vettor/Dialogs/InstallerDialog.h"
#include "VlAgentCommon/Secrets/PasswordHash.h"

#include <wx/button.h>
#include <wx/textctrl.h>

namespace VL::Vettor {

namespace {

enum ControlId : int {
    kPromptText = 1003,
    kTitleText = 1005,
    kPasswordEdit = 1006,
    kUninstallId = 1009,
    kExitId = 1010,
    kBannerId = 1012,
};

constexpr int kMaxPasswordChars = 1024;

class UninstallDialog : public InstallerDialog {
public:
    explicit UninstallDialog(int row) : InstallerDialog(getText(row, kCaption)) {
        auto* uninstall =
            new wxButton(this, kUninstallId, getText(row, kUninstallButton), at(156, 163), extent(50, 14));
        new wxButton(this, kExitId, getText(row, kExitButton), at(216, 163), extent(50, 14));
        _edit = new wxTextCtrl(this, kPasswordEdit, wxEmptyString, at(16, 70), extent(250, 12), wxTE_PASSWORD);
        _edit->SetMaxLength(kMaxPasswordChars);
        addText(kPromptText, getText(row, kUninstallPrompt), 17, 45, 249, 19);
        addBanner(kBannerId, kTitleText, getText(row, kUninstallTitle));
        uninstall->SetDefault();
        // Escape and the close box now act as the Exit button.
        SetEscapeId(kExitId);
        finishLayout();

        // The buttons are created first and so come first in tab order; without this the edit
        // would not be sure to have the focus.
        Bind(wxEVT_INIT_DIALOG, [this](wxInitDialogEvent&) { _edit->SetFocus(); });
        Bind(wxEVT_BUTTON, &UninstallDialog::onUninstall, this, kUninstallId);
        Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(kExitId); }, kExitId);
    }

    // Covers a dialog that is destroyed before takeEntered was called.
    ~UninstallDialog() override { Secrets::wipe(_entered); }

    // A copy for the caller; the dialog's own is wiped with it.
    std::wstring takeEntered() {
        std::wstring copy = _entered;
        Secrets::wipe(_entered);
        return copy;
    }

private:
    void onUninstall(wxCommandEvent&) {
        wxString value = _edit->GetValue();
        // The explicit length keeps the whole text even if it holds a NUL.
        _entered.assign(value.wc_str(), value.length());
        // Leave no copy of the password in the window or the toolkit's text.
        for (std::size_t i = 0; i < value.length(); ++i) value[i] = L'\0';
        _edit->Clear();
        EndModal(kUninstallId);
    }

    std::wstring _entered;
    wxTextCtrl* _edit = nullptr;
};

}  // namespace

std::wstring runUninstallDialog() {
    UninstallDialog dialog(getLanguageRow());
    dialog.ShowModal();
    // The result of ShowModal is not needed: Exit and an empty password both give "", which
    // openUninstallDialog refuses alike.
    return dialog.takeEntered();
}

}  // namespace VL::Vettor
