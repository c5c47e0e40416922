#pragma once
// The uninstallation dialog: a masked edit for the password, "Uninstall" (the default button)
// and "Exit". The edit has the focus when the dialog opens.
#include <string>

namespace VL::Vettor {

// Shows the dialog and waits until it is closed; the typed password after "Uninstall", ""
// after "Exit", Escape or the close box. The caller wipes it.
std::wstring runUninstallDialog();

}  // namespace VL::Vettor
