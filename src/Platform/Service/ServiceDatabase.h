#pragma once
// The service control manager stand-in, controller side: the service database in the registry
// stand-in and the calls that start and control services.
//
// A service is the key HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name> with the
// values Windows keeps there: Type, Start, ErrorControl (REG_DWORD), ImagePath (REG_EXPAND_SZ,
// a command line, see Platform/Process/CommandLine.h), DisplayName, Description, ObjectName
// (REG_SZ), FailureActions (REG_BINARY: reset period, two unused words, action count, one
// unused word, then per action its type and delay, each a 32-bit little-endian word),
// FailureCommand and RebootMessage (REG_SZ), FailureActionsOnNonCrashFailures (REG_DWORD, set
// at creation) and DeleteFlag (REG_DWORD, a deletion waiting for the service to stop).
//
// Starting a service starts the supervisor program (tools/vlsupervisor: $VL_SUPERVISOR, else
// "vlsupervisor" beside the running program), detached in a session of its own. It runs the
// image path, publishes the status (ServiceFiles.h), restarts the service by its failure
// actions and relays controls; the service process answers through Dispatcher.h. Kernel and
// file-system driver services are plain processes: running once started, stopped with SIGTERM,
// and restarted by their failure actions when they end on their own by a signal or with a
// nonzero status.
//
// Kept from Windows: the error numbers (ServiceTypes.h), the states and accepted controls,
// refusal of a control the service does not accept (1052), of controls in a pending state
// (1061) and to a stopped service (1062), deletion of a running service waiting for its stop
// (1072 meanwhile), boot and system start for drivers only, start types, failure actions.
// Access rights come in two kinds (Access): anyone may query, as Windows lets every user
// query status and configuration; changing (create, delete, start, control, configure) is for
// root and for the owner of the registry folder (a private root of a test or of a user who runs
// a whole agent without root), as Windows refuses non-administrators: AccessDenied (5) when the
// manager is opened for change. Underneath, the registry folder's and the socket's permissions
// decide too (the socket takes root or the supervisor's own user only).
// Not kept: finer access rights of handles, accounts (every service runs as its starter),
// load-order groups, dependencies, shutdown and session-change controls from callers (only the supervisor sends SHUTDOWN, on SIGTERM), the failure actions
// "reboot" and "run command" (taken as "none").
// This layer does not log.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Service/ServiceTypes.h"

namespace VL::Platform::Service {

class ServiceHandle;

// What a manager, and every service opened through it, may do. Query: queryConfig,
// queryFailureActions and queryStatus; every other call needs Change and gives AccessDenied
// without it.
enum class Access { Query, Change };

// An open service database.
class Manager {
public:
    // For change: AccessDenied for a caller that is neither root nor the registry folder's
    // owner; the Services key is created when missing (AccessDenied when it cannot be). For
    // query: always opens; nothing is created.
    static std::optional<Manager> open(std::uint32_t& error, Access access = Access::Change);

    // ServiceExists, MarkedForDelete, InvalidParameter (name, type, start type, an empty image
    // path or one whose program path does not fit programPathFits), AccessDenied.
    std::optional<ServiceHandle> createService(const std::wstring& name, const ServiceConfig& config,
                                               std::uint32_t& error) const;
    // DoesNotExist for a name without a key (or an invalid name).
    std::optional<ServiceHandle> openService(const std::wstring& name, std::uint32_t& error) const;

private:
    explicit Manager(Access access) : _access(access) {}
    Access _access;
};

// An open service; every call goes to the database afresh and returns 0 or a Windows error.
class ServiceHandle {
public:
    const std::wstring& name() const { return _name; }
    Access access() const { return _access; }

    // A stopped service's key goes at once; a running one is marked and goes when it stops.
    std::uint32_t remove() const;
    std::uint32_t queryConfig(ServiceConfig& config) const;
    // InvalidParameter for a type above 4, and for boot or system start of a process service.
    std::uint32_t changeStartType(StartType startType) const;
    std::uint32_t setDescription(const std::wstring& description) const;
    // No actions stored reads as an empty list.
    std::uint32_t queryFailureActions(FailureActions& actions) const;
    std::uint32_t setFailureActions(const FailureActions& actions) const;
    std::uint32_t queryStatus(ServiceStatus& status) const;
    // Returns once the service process is running and connected to its supervisor (or, for a
    // driver, once its program runs): ServiceDisabled, AlreadyRunning, MarkedForDelete,
    // FileNotFound (image or supervisor not runnable), ProcessAborted (ended before it
    // connected), RequestTimeout (no connection within 30 s).
    std::uint32_t start() const;
    // Sends a control (STOP, PAUSE, CONTINUE, INTERROGATE, or 128-255) and gives the status
    // after it. InvalidParameter for SHUTDOWN, PRESHUTDOWN and session changes.
    std::uint32_t control(std::uint32_t control, ServiceStatus* status = nullptr) const;

private:
    friend class Manager;
    ServiceHandle(std::wstring name, Access access) : _name(std::move(name)), _access(access) {}
    // AccessDenied unless opened for change.
    std::uint32_t refusedChange() const;
    std::wstring _name;
    Access _access;
};

// The longest program path an image path may name, in UTF-8 bytes: what Linux can run
// (PATH_MAX with its terminator, each part at most NAME_MAX). A longer one could never start.
inline constexpr std::size_t MaxProgramPathBytes = 4095;
inline constexpr std::size_t MaxPathPartBytes = 255;
bool programPathFits(const std::wstring& path);

// The registry key of a service.
std::wstring serviceKey(const std::wstring& name);
// FailureActions value bytes to and from the record (texts are separate values).
std::vector<std::uint8_t> encodeFailureActions(const FailureActions& actions);
std::optional<FailureActions> decodeFailureActions(const std::vector<std::uint8_t>& bytes);

}  // namespace VL::Platform::Service
