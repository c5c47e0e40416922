/*
 * Starts a user's client program from one of that user's running processes and registers it in the
 * list of managed clients. createProcessAsClient checks the process and gathers account, folder
 * and environment into a ClientLaunch, which launchClientLocked turns into a running client:
 * shared block and path file first, then the start, the hand-over, the registration and at last
 * the release from the gate. That order matters, because the child inherits its descriptors at the
 * start and must not run before the block's client fields are filled. _clientsLock is held from
 * the check for an existing client to the end of the launch.
 */
#include "Keelhold/MsgMaster/TrayStart.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>

#include "Keelhold/MsgMaster/ClientInstance.h"
#include "Keelhold/ProcessProvider/ImpersonateUser.h"
#include "Platform/Accounts/Accounts.h"
#include "Platform/Accounts/UserDataFolder.h"
#include "Platform/Process/ProcessCredentials.h"
#include "Platform/Process/SessionEnvironment.h"
#include "Platform/Text/Utf.h"
#include "Platform/Thread/ThreadId.h"
#include "VlAgentCommon/Accounts/AccountHelpers.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

using VL::Enums::LogLevel;
namespace Platform = VL::Platform;

std::wstring widePath(const std::filesystem::path& path)
{
    return Platform::Text::fromUtf8(path.string());
}

// The quotes keep a path with spaces in one argument: command "tray -a" and path "/home/u/x 1.tmp"
// give: tray -a --messagepath "/home/u/x 1.tmp" followed by one space.
std::wstring trayCommandLine(const std::wstring& command, const std::filesystem::path& path)
{
    return command + L" --messagepath \"" + widePath(path) + L"\" ";
}

bool isTokenRestricted(pid_t pid)
{
    const auto credentials = Platform::readProcessCredentials(pid);
    if (!credentials) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"can't openProcesstoken (Pid: %u) Errorcode : %u",
               static_cast<std::uint32_t>(pid), errno);
        return true;
    }
    return credentials->idsDiffer();
}

std::shared_ptr<Platform::Token> getDuplicatedUserToken(pid_t pid)
{
    auto token = Platform::Token::ofProcess(pid);
    if (!token) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"OpenProcessToken() Failed. Errorcode = %u", errno);
        return nullptr;
    }
    if (isLocalOrNetworkService(token)) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM,
               L"THis is a LOCAL_SERVICE or NETWORK_SERVICE_ACCOUNT skip those. Errorcode: %u", 0);
        return nullptr;
    }
    return token;
}

std::optional<std::filesystem::path> getTargetRoamingPath(const std::shared_ptr<Platform::Token>& token)
{
    if (!token) return std::nullopt;
    const auto home = Platform::Accounts::homeOfUser(token->uid());
    std::error_code error;
    // Must be asked before userDataFolder(), which makes the folder; asked afterwards it could not
    // tell a new folder from an old one. The error_code overload keeps a failed lookup from
    // throwing and counts it as not existing.
    const bool existed =
        home && std::filesystem::is_directory(
                    Platform::userDataFolderBelow(std::filesystem::path(Platform::Text::toUtf8(*home))), error);
    auto folder = Platform::userDataFolder(token->uid());
    if (!folder) {
        VL_LOG(LogLevel::INFO, LogCategory::SHAREDMEM, L"GetUserProfileDirectory Errorcode = %d", errno);
        return std::nullopt;
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Target roaming folder = %s. ", widePath(*folder));
    if (!existed)
        VL_LOG(LogLevel::ERROR, LogCategory::GUI, L"User data folder was not existing and is created now.");
    return folder;
}

std::optional<Platform::StartIdentity> identityOfAccount(uid_t uid)
{
    auto groups = Platform::Accounts::groupsOfUser(uid);
    // front() below needs at least one group, so an account without any gets no identity and the
    // start is given up.
    if (groups.empty()) return std::nullopt;
    Platform::StartIdentity identity;
    identity.uid = uid;
    // The first group of the list becomes the primary gid; it is read before the list is moved
    // away.
    identity.gid = groups.front();
    identity.groups = std::move(groups);
    return identity;
}

std::unique_ptr<Platform::StartedProcess> startProcessWithHandle(const Platform::StartRequest& startRequest)
{
    // Exceptions end here as a null result, so callers have one failure case to handle.
    try {
        std::string failure;
        auto started = Platform::startProcess(startRequest, failure);
        if (!started) {
            VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Cannot created process(%s) Errorcode= %u.",
                   startRequest.commandLine, errno);
            VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"%S", failure);
            return nullptr;
        }
        // Without an identity the child runs under our own effective uid, so that is the account
        // named in the log.
        const uid_t uid = startRequest.identity ? startRequest.identity->uid : ::geteuid();
        VL_LOG(LogLevel::INFO, LogCategory::SHAREDMEM, L"Successfully called CreateProcessAsUserW().PID: %u. User = %s",
               static_cast<std::uint32_t>(started->pid()), Platform::Accounts::accountName(uid));
        return started;
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Exception %S caught in launchNewClient()", e.what());
        return nullptr;
    }
}

// Returns the new client's pid, 0 when this user already has a client, or -1 on failure. The user
// name of the process is the key, so a second process of the same user does not lead to a second
// client.
std::int64_t MsgMaster::createProcessAsClient(std::shared_ptr<Platform::ProcessHandle> userProcess, pid_t userPid,
                                              const std::wstring& command)
{
    VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM,
           L"createProcessAsClient with handle. Parent PID = %d, client start command : %s ",
           static_cast<std::int32_t>(userPid), command);
    // A null process takes the same way out as an unknown name, which also protects the uses of
    // userProcess below.
    const std::wstring key = userProcess ? getProcessUserName(userProcess) : std::wstring();
    if (key.empty()) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Cannot determine domain/username. ");
        return -1;
    }
    VL_LOG(LogLevel::INFO, LogCategory::SHAREDMEM, L"getUserIDFromHProc() user = %s", key);
    // Every read below names the process by its pid; it stays that process while it lives.
    const pid_t pid = userProcess->pid();
    if (isTokenRestricted(pid)) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM,
               L"The process handle is restricted. Usless and give up. Wait for next one. Errorcode =  %u", 0);
        return -1;
    }

    // Held until return, through launchClientLocked: released after the lookup, it would let two
    // threads both find the key absent and both start a client for it.
    std::lock_guard clients(_clientsLock);
    if (_clients.count(key) != 0) {
        VL_LOG(LogLevel::WARN, LogCategory::SHAREDMEM, L"User's process is existing in managed list ");
        return 0;
    }

    ClientLaunch launch;
    launch.key = key;
    launch.command = command;
    launch.userProcess = userProcess;
    launch.userPid = userPid;
    // A null token does not end the launch here: getTargetRoamingPath answers it with no folder,
    // and the check below then returns before the token's uid is read.
    launch.token = getDuplicatedUserToken(pid);
    if (!launch.token) VL_LOG(LogLevel::INFO, LogCategory::SHAREDMEM, L"OpenProcessToken Errorcode = %d", errno);
    auto folder = getTargetRoamingPath(launch.token);
    // The token was read by pid number. A process still alive here shows that the number had not
    // passed to another process during that read.
    if (!folder || !userProcess->isAlive()) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Failed to get roaming path. ");
        return -1;
    }
    launch.folder = *folder;
    launch.uid = launch.token->uid();
    launch.identity = identityOfAccount(launch.uid);
    auto environment = Platform::sessionEnvironment(launch.uid, pid);
    const auto home = Platform::Accounts::homeOfUser(launch.uid);
    // launchClientLocked accepts a launch without identity and then starts under the service's own
    // account; for a user's process that must not happen, so a missing identity is a failure here.
    if (!launch.identity || !environment || !home) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"can't create environment block. Error code: %u", errno);
        return -1;
    }
    launch.environment = std::move(*environment);
    launch.workingDirectory = Platform::Text::toUtf8(*home);
    return launchClientLocked(launch);
}

// The caller holds _clientsLock. Until insertClientLocked the local pointer owns the instance, so
// each earlier return also destroys it together with its block.
std::int64_t MsgMaster::launchClientLocked(ClientLaunch& launch)
{
    try {
        auto instance = std::make_unique<ClientInstance>(launch.key, _timings);
        instance->_uid = launch.uid;
        instance->_identity = launch.identity;
        instance->_token = launch.token;

        Platform::UniqueFd tempFile = setSharedMemory(*instance, launch.folder, launch.token);
        if (!tempFile) {
            VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Setup shared memory faild. ");
            return -1;
        }
        if (_tempFileHook) _tempFileHook(tempFile);
        // Needs the path that setSharedMemory has just stored in the instance.
        instance->_commandLine = trayCommandLine(launch.command, instance->_tempFile);

        if (!_ownProcess) {
            VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"startProcessWithHandle() failed. Errorcode = %u ", EBADF);
            return -1;
        }
        Platform::StartRequest startRequest;
        startRequest.commandLine = instance->_commandLine;
        startRequest.identity = launch.identity;
        startRequest.environment = launch.environment;
        startRequest.workingDirectory = launch.workingDirectory;
        // The child receives these descriptors only at its start, so the block's events, our
        // process descriptor, the path file and the master bell must all be open by now. tempFile
        // stays open on our side until the hand-over has written to it.
        startRequest.descriptors = instance->_block->childDescriptors(_ownProcess->pollFd(), tempFile.get(),
                                                              _masterBell->handle()->value());
        auto started = startProcessWithHandle(startRequest);
        if (!started) {
            VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"startProcessWithHandle() failed. Errorcode = %u ", errno);
            return -1;   // the instance removes the path file as the user
        }
        // Read before the move, which leaves `started` null.
        instance->_processId = started->pid();
        instance->_process = std::move(started);
        instance->_logonType = getLogonType();

        // Widened with its sign: descriptor 7 is stored as 7, and -1 would become
        // 0xFFFFFFFFFFFFFFFF.
        instance->_block->block()->hMasterBellService =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(_masterBell->handle()->value()));
        std::wstring failure;
        // The child is still waiting at the gate, so it cannot see the block half filled or the
        // path file still empty.
        if (!DuplicateAllHandlesforChild(*instance->_process->handle(), *instance->_block, tempFile, failure)) {
            VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"DuplicateAllHandlesforChild() failed. Errorcode = %u ", 0);
            // At once: a client at the gate can never acknowledge a shutdown.
            instance->kill();
            return -1;
        }
        instance->_userProcess = launch.userProcess;
        instance->_parentProcessId = launch.userPid;
        // The pid and the reference are taken while `instance` still points to the object; after
        // the move below it is null.
        const pid_t clientPid = instance->_processId;
        ClientInstance& client = *instance;
        // Registered before the client runs. If the release then fails, the entry has to be taken
        // out again, or the key would make every later call for this user return 0.
        insertClientLocked(std::move(instance));

        std::string why;
        if (!client._process->resume(why)) {
            VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Cannot created process(%s) Errorcode= %u.",
                   client._commandLine, 0);
            VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"%S", why);
            auto failed = takeClientLocked(launch.key);
            failed->kill();
            return -1;
        }
        VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Created client process successfully.  PID = %d. Exit",
               static_cast<std::int32_t>(clientPid));
        return clientPid;
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Exception %S caught in launchNewClient()", e.what());
        return -1;
    }
}

// Gives the client its block and its path file and returns the open file, or an empty descriptor
// on failure.
Platform::UniqueFd MsgMaster::setSharedMemory(ClientInstance& client, const std::filesystem::path& folder,
                                              const std::shared_ptr<Platform::Token>& token)
{
    client._block = CreateSharedMemBlock();
    if (!client._block) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Cannot create shared memory, errorCode=%u", errno);
        return {};
    }
    VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Call , CreateSharedMemBlock success");
    const std::filesystem::path path = generateMsgPath(folder);
    Platform::UniqueFd file;
    int error = 0;
    {
        // The thread acts as the user just for this scope, so that the file is created with the
        // user's rights. With a null token it is created as the service; with a token that could
        // not be taken on, nothing is created and EPERM is reported.
        VL::ProcessProvider::ImpersonateUser user(token);
        if (!token || user.impersonated) {
            file = Platform::createFreshPrivateFile(path);
            // Saved at once, since ending the impersonation at the closing brace may change errno
            // before the log line reads it.
            error = errno;
        } else {
            error = EPERM;
        }
    }
    if (!file) {
        VL_LOG(LogLevel::ERROR, LogCategory::SHAREDMEM, L"Cannot create temp. file=\"%s\", errorCode=%u",
               widePath(path), error);
        return {};
    }
    // Set only once the file exists, so an instance whose file could not be created holds no path
    // to remove.
    client._tempFile = path;
    VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"Created temp. file=\"%s\"", widePath(path));
    return file;
}

// Counter 7 on thread 4321 gives "TmpVlMsg_7_4321.tmp". The counter has no lock of its own here;
// the launch path reaches it with _clientsLock held.
std::filesystem::path MsgMaster::generateMsgPath(const std::filesystem::path& folder)
{
    const std::string name = "TmpVlMsg_" + std::to_string(_tempFileCounter) + "_" +
                             std::to_string(VL::Platform::currentThreadId()) + ".tmp";
    ++_tempFileCounter;
    // 4294967295 never appears in a name: after 4294967294 has been used, the counter goes back to
    // 0.
    if (_tempFileCounter == 4294967295u) {
        _tempFileCounter = 0;
        VL_LOG(LogLevel::DEBUG, LogCategory::SHAREDMEM, L"dwTempFileCounter rollover");
    }
    return folder / name;
}
