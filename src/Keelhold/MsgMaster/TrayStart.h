#pragma once
// Starting a tray program for a user on Linux. The user's "token" is the uid, gid and groups
// of one of the user's processes; a process whose real, effective and saved ids differ (a
// set-id program) counts as restricted and is refused, and so are the service accounts. The
// program runs as exactly that account (its groups from the group database), in a session of
// its own, with the session environment of the user's process, in the user's home; no start
// elevates anything. The per-user folder and the path file are made while the thread acts as
// the user.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Keelhold/MsgMaster/MsgMaster.h"
#include "Platform/Process/ProcessHandle.h"
#include "Platform/Process/StartProcess.h"
#include "Platform/Token/Token.h"

// What launchClientLocked needs; createProcessAsClient fills it from the user's process,
// lower-layer tests and benchmarks fill it themselves (no identity: the service's own).
struct MsgMaster::ClientLaunch {
    std::wstring key;
    std::wstring command;                        // the program and its options
    std::filesystem::path folder;                // where the path file goes
    std::shared_ptr<VL::Platform::Token> token;  // the path file is made as this user; null: as we are
    uid_t uid = 0;                               // the account the client runs as
    std::optional<VL::Platform::StartIdentity> identity;
    std::vector<std::string> environment;
    std::string workingDirectory;
    std::shared_ptr<VL::Platform::ProcessHandle> userProcess;
    pid_t userPid = 0;
};

// The tray program's command line: the command, " --messagepath ", the quoted path, one space.
std::wstring trayCommandLine(const std::wstring& command, const std::filesystem::path& path);
std::wstring widePath(const std::filesystem::path& path);

// Restricted: the ids of the process differ, or cannot be read.
bool isTokenRestricted(pid_t pid);
// The process's account, or null (unreadable, or a service account).
std::shared_ptr<VL::Platform::Token> getDuplicatedUserToken(pid_t pid);
// The user's data folder, made as the user.
std::optional<std::filesystem::path> getTargetRoamingPath(const std::shared_ptr<VL::Platform::Token>& token);
// The account's identity for a start: uid, the passwd group, every group of the account.
std::optional<VL::Platform::StartIdentity> identityOfAccount(uid_t uid);
// Linux has no logon types: always 0 (what the original reports when it cannot read one).
inline std::uint32_t getLogonType() { return 0; }

// startProcess with the log lines of a start; null on failure. The child waits at the gate.
std::unique_ptr<VL::Platform::StartedProcess> startProcessWithHandle(const VL::Platform::StartRequest& startRequest);
