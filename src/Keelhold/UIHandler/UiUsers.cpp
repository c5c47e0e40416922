/*
 * Answers questions about users and processes for the UI handler and builds the command line that
 * starts the tray program. User questions go to the settings rows of the main store, while process
 * questions go to the platform's token and session facts. When a user or a process token cannot be
 * found, the checks answer as for a system or service account, so a caller that skips such
 * accounts also skips the unknown ones.
 */
#include "Keelhold/UIHandler/UiUsers.h"

#include <unistd.h>

#include "Keelhold/UIHandler/UiTexts.h"
#include "Platform/Process/ProcessFacts.h"
#include "Platform/Sessions/ProcessSession.h"
#include "Platform/SystemFacts/SystemFacts.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Accounts/AccountHelpers.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/Stores.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

namespace VL::UIHandler {

using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::LogLevel;

namespace {

constexpr const wchar_t* SystemSid = L"S-1-5-18";

// A colon in second place marks a drive letter, as in "C:\Agent\"; the size test keeps the index
// valid for shorter text.
bool isWindowsFolder(const std::wstring& folder) { return folder.size() >= 2 && folder[1] == L':'; }

}  // namespace

std::wstring getUserUUIDbyName(const VL::Store::MainStoreReader& reader, const std::wstring& userKey)
{
    const std::wstring name = userNameOfKey(userKey);
    const std::wstring domain = domainOfKey(userKey);
    // Both parts must match exactly, including case, and the first such row wins. A key without a
    // backslash has an empty domain and so matches only a row whose domain is empty too. An empty
    // result means not found, which handleStartConfirmation uses to try again.
    for (const auto& row : reader.select<SettingsEntity>()) {
        if (row->UserName == name && row->UserDomain == domain) return row->UserUUID;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"Cannot find matched UUID for User(%s)", userKey);
    return {};
}

// A user still missing after the second lookup counts as the system user, so true does not prove
// that a row with the system SID exists.
bool isSystemUser(const std::wstring& userUuid)
{
    std::shared_ptr<SettingsEntity> row;
    {
        VL::Store::MainStoreReader reader;
        row = reader.selectSettingsEntityByUUIDOrSID(userUuid);
    }
    if (!row) {
        VL_LOG(LogLevel::DEBUG, LogCategory::GUI, L"isSystemUser? Cannot find %s in DB. Retry...", userUuid);
        // The second attempt opens a new reader, as the first one was closed with its block.
        VL::Store::MainStoreReader reader;
        row = reader.selectSettingsEntityByUUIDOrSID(userUuid);
    }
    if (!row) {
        VL_LOG(LogLevel::INFO, LogCategory::GUI,
               L"Is user (%s) isSystemUser? Cannot find the user in DB. reutrn YES.", userUuid);
        return true;
    }
    return row->UserSID == SystemSid;
}

bool IsLocalServiceNetworkService(pid_t pid)
{
    const auto token = VL::Platform::Token::ofProcess(pid);
    // A process may end before its token is opened; it is then reported as a service account.
    if (!token) {
        VL_LOG(LogLevel::ERROR, LogCategory::GUI, L"can't openProcesstoken Errorcode: %u", 0u);
        return true;
    }
    return isLocalOrNetworkService(token);
}

bool isInteractiveProcess(pid_t pid)
{
    return VL::Platform::Sessions::classifyProcess(pid) == VL::Platform::Sessions::ProcessSession::Interactive;
}

std::wstring trayCommand(const std::wstring& trayProgramName)
{
    std::wstring folder = getApplicationPathWithBackslash();
    if (folder.empty()) {
        VL_LOG(LogLevel::WARN, LogCategory::GUI,
               L"Cannot get application path in registry, use module path. Errorcode = %u", 0u);
        // Falls back to the folder of the running program. If that is unknown too, the folder
        // stays empty and the next step makes it "/".
        if (const auto image = VL::Platform::ProcessFacts::imagePath(::getpid())) {
            folder = image->parent_path().wstring();
        }
        if (folder.empty() || folder.back() != L'/') folder += L'/';
    }
    std::wstring program;
    // A Windows folder is joined as it stands and so relies on its trailing backslash: "C:\Agent\"
    // gives "C:\Agent\vl_bin\" and the program name.
    if (isWindowsFolder(folder)) {
        program = folder + L"vl_bin\\" + trayProgramName;
    } else {
        // The registry reader ends every folder with "\"; a Linux folder ends with "/".
        if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
        // With the backslash removed, "/opt/agent\" becomes "/opt/agent/", while a folder that
        // already ends with "/" gets no second one.
        if (folder.empty() || folder.back() != L'/') folder += L'/';
        program = folder + L"vl_bin/" + trayProgramName;
    }
    // Keeps the first two characters, so "en-US" would become "en"; a shorter or empty language
    // passes unchanged.
    const std::wstring language = VL::Platform::SystemFacts::systemLocale().language.substr(0, 2);
    // The quotes keep a program path with spaces together as one argument.
    return L"\"" + program + L"\" --locale \"" + language + L"\"";
}

}  // namespace VL::UIHandler
