#pragma once
// The server-address dialog: an edit for "host:port" with three examples, "Install" (the
// default button) and "Exit". The edit has the focus when the dialog opens.
#include <string>

namespace VL::Vettor {

// Shows the dialog and waits until it is closed. "Install" stores the typed address
// (with "http://" in front when it holds no "//") in `entered`; "Exit", Escape or the close
// box leave `entered` as it was.
void runServerHostDialog(std::wstring& entered);

}  // namespace VL::Vettor
