#pragma once
// The logon sink: learns logons and logoffs from the utmp file (Locations::utmpFile), watched
// with inotify on its folder (a file made after subscribe is seen). A new USER_PROCESS entry is
// a start of the user's shell (StartShell): the user is marked logged on and the UI handler
// asked for early user scans; the user's last entry going away is a logoff (Logoff): the user
// is marked logged off and the user's tray program closed. Entries are read as whole records
// with the user name bounded; a missing file is no failure.
// Users are keyed "HOST\user" (Accounts::domainName and the utmp name), as the UI handler keys
// their processes. The watch thread makes the calls, one at a time; a logoff holds it while the
// user's tray program closes.
// Not a COM object: there is no event system to subscribe with, so interface queries,
// reference counting and the dispatch calls have no counterpart here; the Core owns the sink.
// Built as the component keelhold_usercontextmanager_cnotify (folder CNotify/), since it needs
// the UI handler, which the user contexts' other users must not pull in.
#include <memory>
#include <string>

namespace VL::UIHandler {
class UIHandler;
}

namespace VL::UserContextManager {
class UserContextManager;
}

namespace VL::UserContextManager::UserContextManagerImpl {

class CNotify {
public:
    CNotify(VL::UserContextManager::UserContextManager& contexts, VL::UIHandler::UIHandler& ui);
    virtual ~CNotify();   // stops and joins the watch thread
    CNotify(const CNotify&) = delete;
    CNotify& operator=(const CNotify&) = delete;

    // Starts watching; false only when the watch cannot be set up (the Core's start then fails).
    bool subscribe();

    // userName: "DOMAIN\user" as the service keys users. Return 0 (S_OK).
    long Logon(const std::wstring& userName);
    long Logoff(const std::wstring& userName);
    long StartShell(const std::wstring& userName);

private:
    struct Watch;   // the watch thread and its inotify descriptor
    VL::UserContextManager::UserContextManager& _contexts;
    VL::UIHandler::UIHandler& _ui;
    std::unique_ptr<Watch> _watch;
};

}  // namespace VL::UserContextManager::UserContextManagerImpl
