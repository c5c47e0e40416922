/*
 * Builds the common frame of the installer dialogs with wxWidgets. A derived constructor adds its
 * controls and the banner, then calls finishLayout. Positions and sizes are given in dialog units
 * and pass through at and extent, which scale with the dialog's font.
 */
#include "Vettor/Dialogs/InstallerDialog.h"

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/font.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

namespace VL::Vettor {

namespace {
constexpr int kWidth = 282;
constexpr int kHeight = 191;
constexpr int kBannerHeight = 31;
constexpr int kTitleX = 9, kTitleY = 12, kTitleWidth = 169, kTitleHeight = 12;
constexpr int kTitlePixelHeight = 15;
}  // namespace

InstallerDialog::InstallerDialog(const std::wstring& caption)
    : wxDialog(nullptr, wxID_ANY, caption, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxSTAY_ON_TOP) {
    // Set before any control is made: the unit conversion depends on this font, and child controls
    // inherit it.
    SetFont(wxFont(9, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, "Arial"));
}

wxPoint InstallerDialog::at(int x, int y) const { return ConvertDialogToPixels(wxPoint(x, y)); }
wxSize InstallerDialog::extent(int width, int height) const { return ConvertDialogToPixels(wxSize(width, height)); }

void InstallerDialog::addBanner(int bannerId, int titleId, const std::wstring& title) {
    const wxSize size = extent(kWidth, kBannerHeight);
    wxBitmap white(size);
    {
        // The inner scope destroys the drawing context, which releases the bitmap before the
        // control below uses it.
        wxMemoryDC dc(white);
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
    }
    new wxStaticBitmap(this, bannerId, white, at(0, 0), size);
    auto* label = new wxStaticText(this, titleId, title, at(kTitleX, kTitleY), extent(kTitleWidth, kTitleHeight),
                                   wxST_NO_AUTORESIZE);
    label->SetFont(wxFont(wxSize(0, kTitlePixelHeight), wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD,
                          false, "Arial"));
    label->SetForegroundColour(*wxBLACK);
    label->SetBackgroundColour(*wxWHITE);
}

wxStaticText* InstallerDialog::addText(int id, const std::wstring& text, int x, int y, int width, int height) {
    auto* label = new wxStaticText(this, id, text, at(x, y), extent(width, height), wxST_NO_AUTORESIZE);
    // Wrap counts in pixels, so the width is converted here too.
    label->Wrap(extent(width, height).GetWidth());
    return label;
}

void InstallerDialog::finishLayout() {
    // Sets the client area, so the title bar and borders come on top of 282 by 191; centring needs
    // the final size and follows.
    SetClientSize(extent(kWidth, kHeight));
    CentreOnScreen();
}

}  // namespace VL::Vettor
