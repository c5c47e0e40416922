#include "Vettor/Dialogs/ServerHostDialog.h"

#include "Vettor/Actions/CustomActions.h"
#include "Vettor/Actions/Texts.h"
#include "Vettor/Dialogs/InstallerDialog.h"

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>

namespace VL::Vettor {

namespace {

enum ControlId : int {
    kAddressEdit = 1000,
    kPromptText = 1002,
    kTitleText = 1004,
    kInstallId = 1007,
    kExitId = 1008,
    kBannerId = 1011,
    kExampleLabelId = 1014,
    kExamplesId = 1015,
};

// The edit reads up to 1024 characters; an address must stay below the 260 that a property
// read holds.
constexpr int kMaxAddressChars = 259;

class ServerHostDialog : public InstallerDialog {
public:
    ServerHostDialog(int row, std::wstring& entered)
        : InstallerDialog(getText(row, kCaption)), _entered(entered) {
        // Template order is tab order: the buttons, the edit, then the texts.
        auto* install = new wxButton(this, kInstallId, getText(row, kInstallButton), at(156, 163), extent(50, 14));
        new wxButton(this, kExitId, getText(row, kExitButton), at(216, 163), extent(50, 14));
        _edit = new wxTextCtrl(this, kAddressEdit, wxEmptyString, at(16, 67), extent(250, 12));
        _edit->SetMaxLength(kMaxAddressChars);
        addText(kPromptText, getText(row, kInstallPrompt), 17, 45, 249, 19);
        addBanner(kBannerId, kTitleText, getText(row, kInstallTitle));
        auto* label = addText(kExampleLabelId, getText(row, kExampleLabel), 17, 81, 29, 8);
        auto* examples =
            addText(kExamplesId, L"vlserver.example.com:8080\n10.10.10.1:8080\n[2001:db8::1]:8080", 49, 81, 113, 28);
        // A font wider than Arial (where Arial is not installed) would cut the label: it grows
        // and the examples move right of it.
        const int labelWidth = std::max(label->GetSize().GetWidth(), label->GetBestSize().GetWidth());
        label->SetSize(labelWidth, label->GetSize().GetHeight());
        const int gap = extent(3, 0).GetWidth();
        if (examples->GetPosition().x < label->GetPosition().x + labelWidth + gap)
            examples->Move(label->GetPosition().x + labelWidth + gap, examples->GetPosition().y);
        install->SetDefault();
        SetEscapeId(kExitId);
        finishLayout();

        Bind(wxEVT_INIT_DIALOG, [this](wxInitDialogEvent&) { _edit->SetFocus(); });
        Bind(wxEVT_BUTTON, &ServerHostDialog::onInstall, this, kInstallId);
        Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(kExitId); }, kExitId);
    }

private:
    void onInstall(wxCommandEvent&) {
        _entered = withScheme(_edit->GetValue().ToStdWstring());
        EndModal(kInstallId);
    }

    std::wstring& _entered;
    wxTextCtrl* _edit = nullptr;
};

}  // namespace

void runServerHostDialog(std::wstring& entered) {
    ServerHostDialog dialog(getLanguageRow(), entered);
    dialog.ShowModal();
}

}  // namespace VL::Vettor
