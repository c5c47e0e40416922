#pragma once
// What each custom action of the installer does, apart from the windows it shows.
// Every action answers a Windows error number: 0 lets the installation go on, 1603 stops it.
#include "Platform/Installer/SessionAbi.h"

#include <cstdint>
#include <string>

namespace VL::Vettor {

inline constexpr std::uint32_t kContinue = 0;
inline constexpr std::uint32_t kInstallFailure = 1603;

// The windows the actions show. The dialogs keep their entered text for the life of the
// process: the address dialog left with "Exit" answers the address entered before.
class Prompts {
public:
    virtual ~Prompts() = default;
    // Runs the server-address dialog; the entered address afterwards.
    virtual std::wstring serverHostDialog() = 0;
    // Runs the uninstallation dialog; the entered password ("" after "Exit"). The caller
    // wipes it.
    virtual std::wstring uninstallDialog() = 0;
    // An error box with this caption and text; returns when it is closed.
    virtual void errorBox(const std::wstring& caption, const std::wstring& text) = 0;
};

class CustomActions {
public:
    CustomActions(Platform::Installer::SessionHandle session, Prompts& prompts)
        : _session(session), _prompts(prompts) {}

    std::uint32_t openServerHostDialog();
    std::uint32_t isValidServerHost();
    std::uint32_t isValidProxyHost();
    std::uint32_t isValidAddonData();
    std::uint32_t openUninstallDialog();
    std::uint32_t installerMessage();

    // Error box with text n of the system locale's row; the session is told first.
    void showMessage(int n);

private:
    Platform::Installer::SessionHandle _session;
    Prompts& _prompts;
};

// "http://" in front of an address that holds no "//".
std::wstring withScheme(const std::wstring& address);

}  // namespace VL::Vettor
