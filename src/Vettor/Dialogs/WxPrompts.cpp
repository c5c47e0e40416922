#include "Vettor/Dialogs/WxPrompts.h"

#include "Vettor/Dialogs/GuiRuntime.h"
#include "Vettor/Dialogs/ServerHostDialog.h"
#include "Vettor/Dialogs/UninstallDialog.h"

#include <wx/msgdlg.h>

namespace VL::Vettor {

namespace {
// The address entered last in this process: "Exit" on a later run keeps it.
std::wstring& enteredAddress() {
    static std::wstring address;
    return address;
}
}  // namespace

std::wstring WxPrompts::serverHostDialog() {
    if (startGui()) runServerHostDialog(enteredAddress());
    return enteredAddress();
}

std::wstring WxPrompts::uninstallDialog() {
    if (!startGui()) return {};
    return runUninstallDialog();
}

void WxPrompts::errorBox(const std::wstring& caption, const std::wstring& text) {
    if (!startGui()) return;
    wxMessageDialog box(nullptr, text, caption, wxOK | wxICON_ERROR | wxSTAY_ON_TOP | wxCENTRE);
    box.ShowModal();
}

}  // namespace VL::Vettor
