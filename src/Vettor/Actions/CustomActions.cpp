/*
 * Carries out the installer's custom actions: each gathers its input from the session, the
 * registry or a dialog and turns the outcome into kContinue or kInstallFailure. The server address
 * travels through the session: one action writes the property, another reads it back, checks it
 * and stores it with its scheme. A refused address or password is reported through showMessage,
 * while a property that cannot be read or written fails without a box.
 */
#include "Vettor/Actions/CustomActions.h"

#include "Platform/Installer/InstallerSession.h"
#include "Vettor/Actions/AddressCheck.h"
#include "Vettor/Actions/Properties.h"
#include "Vettor/Actions/Texts.h"
#include "VlAgentCommon/Secrets/PasswordHash.h"
#include "VlAgentCommon/Secrets/UninstallPassword.h"

namespace VL::Vettor {

namespace {

constexpr const wchar_t* kServerHost = L"SERVERHOST";
constexpr const wchar_t* kProxyHost = L"PROXYHOST";
constexpr const wchar_t* kAddonName = L"ADDONNAME";
constexpr const wchar_t* kAddonGroup = L"ADDONGROUP";
constexpr const wchar_t* kMessageId = L"MessageId";
constexpr const wchar_t* kAllowUninstallSilent = L"AllowUninstallSilent";

// A text number as plain decimal digits (no sign, no spaces), inside the table.
std::optional<int> messageNumber(const std::wstring& text) {
    if (text.empty()) return std::nullopt;
    int n = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return std::nullopt;
        n = n * 10 + (c - L'0');
        // Tested after each digit: n is at most 20 before the next step, so it never exceeds 209
        // and cannot overflow.
        if (!isTextNumber(n)) return std::nullopt;
    }
    return n;
}

}  // namespace

std::wstring withScheme(const std::wstring& address) {
    if (address.find(L"//") != std::wstring::npos) return address;
    return L"http://" + address;
}

void CustomActions::showMessage(int n) {
    const int row = getLanguageRow();
    const std::wstring caption = getText(row, kCaption);
    const std::wstring text = getText(row, n);
    Platform::Installer::recordMessage(_session, n, caption, text);
    _prompts.errorBox(caption, text);
}

std::uint32_t CustomActions::openServerHostDialog() {
    const std::wstring address = _prompts.serverHostDialog();
    return writeProperty(_session, kServerHost, address) ? kContinue : kInstallFailure;
}

std::uint32_t CustomActions::isValidServerHost() {
    const auto read = readProperty(_session, kServerHost);
    if (!read) return kInstallFailure;
    const std::wstring address = withScheme(*read);
    if (checkAddress(address) != kAddressValid) {
        showMessage(kServerProblem);
        return kInstallFailure;
    }
    return writeProperty(_session, kServerHost, address) ? kContinue : kInstallFailure;
}

std::uint32_t CustomActions::isValidProxyHost() {
    const auto read = readProperty(_session, kProxyHost);
    if (!read) return kInstallFailure;
    // Checked as typed, with no scheme added and nothing written back.
    if (checkAddress(*read) != kAddressValid) {
        showMessage(kProxyProblem);
        return kInstallFailure;
    }
    return kContinue;
}

std::uint32_t CustomActions::isValidAddonData() {
    if (!readProperty(_session, kAddonName)) return kInstallFailure;
    if (!readProperty(_session, kAddonGroup)) return kInstallFailure;
    return kContinue;
}

std::uint32_t CustomActions::openUninstallDialog() {
    if (readAgentSetting(kAllowUninstallSilent) == L"1") return kContinue;
    std::wstring entered = _prompts.uninstallDialog();
    // An empty entry is refused without asking the check. The result is kept so that the password
    // can be wiped before either return and before the error box waits for the user.
    const bool same = !entered.empty() && Secrets::checkUninstallPassword(entered);
    Secrets::wipe(entered);
    if (same) return kContinue;
    showMessage(kPasswordProblem);
    return kInstallFailure;
}

std::uint32_t CustomActions::installerMessage() {
    const auto read = readProperty(_session, kMessageId);
    if (!read) return kInstallFailure;
    const auto n = messageNumber(*read);
    // A number outside the table shows no box; the action fails either way.
    if (n) showMessage(*n);
    return kInstallFailure;
}

}  // namespace VL::Vettor
