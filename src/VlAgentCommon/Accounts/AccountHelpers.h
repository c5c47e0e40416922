#pragma once
// Questions about the account behind a process or a token. A token is the
// platform's Token (uid, gid, groups, session); a process handle the
// platform's ProcessHandle. These helpers keep no state.

#include "Platform/Process/ProcessHandle.h"
#include "Platform/Token/Token.h"

#include <memory>
#include <optional>
#include <string>

// "DOMAIN\user" of the process's owner ("NT AUTHORITY\SYSTEM" for root,
// "HOST\user" otherwise); empty when the process cannot be read or its uid
// has no account.
std::wstring getProcessUserName(const std::shared_ptr<VL::Platform::ProcessHandle>& process);
std::wstring getProcessUserName(pid_t pid);

// The domain part every account key uses: the host name in capitals. Keys
// built from a user name and this domain agree with the machine name.
std::wstring getAccountDomain();

// True for the service accounts (uid below UID_MIN, except root); also true
// when the token cannot be examined.
bool isLocalOrNetworkService(const std::shared_ptr<VL::Platform::Token>& token);

// The profile's "Guid" without braces, or a new random UUID.
std::wstring getProfileGuid(const std::wstring& sid);

// The string SID of the token's user. A null token leaves sid untouched.
void getTokenSidString(const std::shared_ptr<VL::Platform::Token>& token, std::optional<std::wstring>& sid);
