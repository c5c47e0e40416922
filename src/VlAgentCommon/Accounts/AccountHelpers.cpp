/*
 * Answers account questions by asking the platform's token, account and registry layers anew on
 * each call. A process is first turned into a token, whose uid then gives the name. Failures come
 * back as ordinary results, such as an empty name or an untouched output, so a caller gets no
 * separate error.
 */
#include "VlAgentCommon/Accounts/AccountHelpers.h"

#include "Platform/Accounts/Accounts.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstring>

namespace {

constexpr unsigned ErrorInvalidHandle = 6;

}  // namespace

std::wstring getProcessUserName(pid_t pid)
{
    const auto token = VL::Platform::Token::ofProcess(pid);
    if (!token) return {};
    // A uid without an account has no name to look up: unknown, like any failure.
    if (token->uid() != 0 && !VL::Platform::Accounts::userName(token->uid())) return {};
    // Uid 0 gets here without the account lookup above, so root needs no account entry to be
    // named.
    return VL::Platform::Accounts::qualifiedName(token->uid());
}

std::wstring getProcessUserName(const std::shared_ptr<VL::Platform::ProcessHandle>& process)
{
    if (!process || !process->isAlive()) return {};
    std::wstring name = getProcessUserName(process->pid());
    // The pid may have been reused while /proc was read.
    if (!process->isAlive()) return {};
    return name;
}

std::wstring getAccountDomain()
{
    return VL::Platform::Accounts::domainName();
}

bool isLocalOrNetworkService(const std::shared_ptr<VL::Platform::Token>& token)
{
    if (!token) {
        DbgPrintW(L"can't DuplicateToken ErrorCode=%u", ErrorInvalidHandle);
        return true;
    }
    return token->isLocalOrNetworkService();
}

std::wstring getProfileGuid(const std::wstring& sid)
{
    std::wstring guid;
    queryRegistryString(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid, L"Guid", guid);
    // The limit counts the braces: a usual braced GUID has 38 characters and is left whole.
    if (guid.size() > 127) guid.resize(127);
    // The new UUID is not stored here, so two calls for such a profile give two different ones.
    if (guid.empty()) {
        boost::uuids::random_generator generator;
        const boost::uuids::uuid id = generator();
        std::uint8_t bytes[16];
        std::memcpy(bytes, id.data, 16);
        return toWide(uuidToString(bytes));
    }
    // With one character, size() - 2 would wrap round and the result would be empty.
    if (guid.size() == 1) return guid;
    return guid.substr(1, guid.size() - 2);
}

void getTokenSidString(const std::shared_ptr<VL::Platform::Token>& token, std::optional<std::wstring>& sid)
{
    if (!token) return;
    sid = token->userSid();
}
