#pragma once
// Who gets a tray program: the Settings row of a user key, the local system user, the service
// accounts and interactive processes; and the command that starts the tray program.
#include <sys/types.h>

#include <string>

#include "VlAgentCommon/Store/Stores.h"

namespace VL::UIHandler {

// The UserUUID of the first Settings row whose UserDomain and UserName equal the key's domain
// and name exactly (case-sensitive; a key without "\" matches an empty domain); empty (DEBUG
// line) when there is none.
std::wstring getUserUUIDbyName(const VL::Store::MainStoreReader& reader, const std::wstring& userKey);

// Whether the row of `userUuid` is the local system user's; a row that two readers cannot
// find counts as the system user (no tray program for it).
bool isSystemUser(const std::wstring& userUuid);

// A process of LOCAL SERVICE or NETWORK SERVICE here: a service account (uid below UID_MIN,
// not root); also yes when the process's identity cannot be read.
bool IsLocalServiceNetworkService(pid_t pid);
// A process of an interactive session (with a display); services answer no.
bool isInteractiveProcess(pid_t pid);

// The tray program's command: its quoted path below the install folder (in the folder's own
// form: "X:\...\vl_bin\Trayden.exe" or "/.../vl_bin/Trayden.exe") and
// ` --locale "xx"` with the system locale's language.
std::wstring trayCommand(const std::wstring& trayProgramName);

}  // namespace VL::UIHandler
