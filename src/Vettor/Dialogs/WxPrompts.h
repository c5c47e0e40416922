#pragma once
// The actions' windows on the toolkit: the two dialogs and the error box (a message dialog
// with no owner, on top, with the error icon). Without a display no window opens: the
// dialogs answer as if left with "Exit" and the error box is skipped (the session has
// already been told of it).
#include "Vettor/Actions/CustomActions.h"

namespace VL::Vettor {

class WxPrompts : public Prompts {
public:
    std::wstring serverHostDialog() override;
    std::wstring uninstallDialog() override;
    void errorBox(const std::wstring& caption, const std::wstring& text) override;
};

}  // namespace VL::Vettor
