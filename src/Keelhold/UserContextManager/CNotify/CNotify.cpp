#include "Keelhold/UserContextManager/CNotify.h"

#include "Keelhold/UIHandler/UIHandler.h"
#include "Keelhold/UserContextManager/UserContextManager.h"
#include "Platform/Accounts/Accounts.h"
#include "Platform/Locations/Locations.h"
#include "Platform/Sessions/UtmpWatch.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <exception>

namespace VL::UserContextManager::UserContextManagerImpl {

using VL::Enums::LogLevel;
using VL::Platform::Accounts;

namespace {

// The SID of "DOMAIN\user" (or a bare "user"); empty when the account is unknown.
std::wstring sidOfUserName(const std::wstring& userName)
{
    // Only the part after the last backslash is looked up: "HOST\anna" and "anna" both give
    // "anna", and "HOST\" gives an empty name and so an empty SID.
    const std::size_t slash = userName.rfind(L'\\');
    const std::wstring name = slash == std::wstring::npos ? userName : userName.substr(slash + 1);
    if (name.empty()) return {};
    const auto uid = Accounts::uidOfName(name);
    return uid ? VL::Platform::Token::sidOfUid(*uid) : std::wstring();
}

// The key the UI handler gives the user's processes: the host's domain and the utmp name.
std::wstring userKeyOf(const std::wstring& utmpUser) { return Accounts::domainName() + L"\\" + utmpUser; }

// A failure while one report is handled must not end the watch (and with it the process).
template <class Handle>
void guarded(const wchar_t* what, const std::wstring& userKey, Handle handle)
{
    try {
        handle(userKey);
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"%s of user %s failed: %S", what, userKey, e.what());
    }
}

}  // namespace

// Binds the utmp watch to one sink. The callbacks keep a reference to the sink, which therefore
// must not move; CNotify's deleted copy operations ensure that.
struct CNotify::Watch {
    explicit Watch(CNotify& sink)
        : utmp(
              VL::Platform::Locations::utmpFile(),
              [&sink](const std::wstring& user) {
                  // A new utmp entry goes to StartShell, not to Logon; the word "Logon" here is
                  // only the label for the error line.
                  guarded(L"Logon", userKeyOf(user), [&sink](const std::wstring& key) { sink.StartShell(key); });
              },
              [&sink](const std::wstring& user) {
                  guarded(L"Logoff", userKeyOf(user), [&sink](const std::wstring& key) { sink.Logoff(key); });
              })
    {
    }
    VL::Platform::Sessions::UtmpWatch utmp;
};

CNotify::CNotify(VL::UserContextManager::UserContextManager& contexts, VL::UIHandler::UIHandler& ui)
    : _contexts(contexts), _ui(ui)
{
}

CNotify::~CNotify()
{
    // The watch thread calls into this object: it ends before anything else goes.
    _watch.reset();
}

bool CNotify::subscribe()
{
    // A second call while already watching succeeds without starting another watch.
    if (_watch) return true;
    auto watch = std::make_unique<Watch>(*this);
    // The watch becomes a member only after it has started. On failure the local object is
    // destroyed and _watch stays empty, so a later call can try again.
    if (!watch->utmp.start()) return false;
    _watch = std::move(watch);
    return true;
}

// Changes no state: the watch reports logons through StartShell, which does the work.
long CNotify::Logon(const std::wstring&)
{
    DbgPrint("SENSE !!! -----> Logon\n");
    return 0;
}

long CNotify::StartShell(const std::wstring& userName)
{
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"User %s logon", userName);
    DbgPrint("SENSE !!! -----> Logon & startshell\n");
    const std::wstring sid = sidOfUserName(userName);
    // The context is marked before the UI handler is told. An account without a SID is logged and
    // its context left out, but the UI handler is still called, because it works by name.
    if (!sid.empty()) _contexts.logOn(sid);
    else VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"For user \"%s\", we couldn't get SID.", userName);
    _ui.DoLoginMSG(userName);
    return 0;
}

long CNotify::Logoff(const std::wstring& userName)
{
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL, L"User %s has logged off", userName);
    DbgPrint("SENSE !!! -----> Logoff\n");
    const std::wstring sid = sidOfUserName(userName);
    // As in StartShell, a missing SID skips only the context; the user's tray client is removed by
    // name in either case.
    if (!sid.empty()) _contexts.logOff(sid);
    else VL_LOG(LogLevel::ERROR, LogCategory::GENERAL, L"For user \"%s\", we couldn't get SID.", userName);
    _ui.messenger().removeClient(userName);
    return 0;
}

}  // namespace VL::UserContextManager::UserContextManagerImpl
