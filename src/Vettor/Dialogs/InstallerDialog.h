#pragma once
// What the two installer dialogs share: a fixed layout in dialog units (282 by 191, Arial 9),
// the white banner with the bold title, no owner, centred, on top of other windows. Each runs
// its own modal loop inside the calling action.
#include <wx/dialog.h>

#include <string>

class wxStaticText;

namespace VL::Vettor {

class InstallerDialog : public wxDialog {
protected:
    explicit InstallerDialog(const std::wstring& caption);

    wxPoint at(int x, int y) const;
    wxSize extent(int width, int height) const;
    // The banner (a white bitmap at 0,0, 282 by 31) and the bold title over it at 9,12.
    void addBanner(int bannerId, int titleId, const std::wstring& title);
    // A static text of the dialog's font, wrapped to its width.
    wxStaticText* addText(int id, const std::wstring& text, int x, int y, int width, int height);
    // Sizes and centres the dialog; call once every control is made.
    void finishLayout();
};

}  // namespace VL::Vettor
