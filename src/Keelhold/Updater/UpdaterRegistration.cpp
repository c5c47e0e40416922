// Registration of a user, at the configured server or at the endpoint the server moved it to.
#include "Keelhold/Transfer/Response.h"
#include "Keelhold/Transfer/ServerUrls.h"
#include "Keelhold/Updater/Updater.h"
#include "Keelhold/Updater/UpdaterSteps.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::Updater {

namespace {

using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::LogLevel;

constexpr std::int32_t Registered = 201;
constexpr Steps::Exchange RegistrationExchange{VL::Transfer::MethodPut, 15, 120, 3, false};

// What the server's answer means for the row; `atNewEndpoint` for a re-registration.
bool applyRegistration(const std::wstring& user, const SettingsEntity& before, VL::Transfer::TransferRequest& request,
                       std::int64_t lastLogonTime, bool atNewEndpoint)
{
    // No HTTP status means no verdict from the server: the row is left as it was and no write is
    // opened.
    if (request.responseCode <= 0) {
        VL::Transfer::Response::unexpectedResponse(request, Registered);
        return false;
    }
    // Two separate results: `registered` is what the server decided, `updated` whether the row
    // could be saved. Success needs both, so a 201 whose write fails still returns false.
    bool registered = false;
    bool updated = false;
    {
        VL::Store::MainStoreWriter writer;
        const auto current = writer.uncommittedReader().selectSettingsEntityByUUIDOrSID(user);
        if (!current) {
            return false;
        }
        auto copy = VL::DBAdapter::Entities::makeSettingsEntityCopy(*current);
        const std::wstring serverUuid = toWide(request.responseHeaders.getValue("X-VELMX-Server-UUID"));
        if (request.responseCode == Registered) {
            // The host changes only once the new endpoint has accepted the user; after a refusal
            // the row keeps its present ServerHost.
            if (atNewEndpoint) copy->ServerHost = copy->PrimaryServerEndpointURI;
            copy->ServerUUID = serverUuid;
            // Runs ahead of updateSettings, so the context receives the state even if the row
            // cannot be saved afterwards. The 0 takes the place of the policy count that uploads
            // pass.
            Updater::storeClientState(writer.committedReader(), *copy, 0, lastLogonTime);
            // Only a 403 with exactly this cause code means the user is already registered, as
            // when an earlier answer was lost. Any other 403 leaves `registered` false and ends as
            // a refusal.
            registered = true;
        } else if (request.responseCode == 403 &&
                   request.responseHeaders.getValue("X-Cause-Error-Code") == "ERR-400-403") {
            if (atNewEndpoint) {
                VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"The server already knows the user \"%s\"!",
                       copy->UserName);
                copy->ServerHost = copy->PrimaryServerEndpointURI;
            } else {
                VL_LOG(LogLevel::WARN, LogCategory::HTTP,
                       L"The server already knows the user \"%s\"! Can happen on connection timeout. We'll continue "
                       L"as if it was a successful registration.",
                       copy->UserName);
            }
            copy->ServerUUID = serverUuid;
            // Set explicitly because the status is an error code although the contact counts as a
            // successful one.
            copy->ClientState = VL::Enums::ClientState::Connected;
            copy->LastServerConnection = request.responseTime;
            registered = true;
        }
        // Also a refused registration records the failed contact.
        updated = VL::Transfer::Response::updateSettings(writer, std::move(copy), before, request);
    }
    // Checked after the write, so that a refusal such as a 500 has passed through updateSettings
    // before false is returned.
    if (!registered) {
        VL::Transfer::Response::unexpectedResponse(request, Registered);
        return false;
    }
    return updated;
}

// Both kinds of registration share this path. The flag picks the URL builder, the client state
// that is reported and, in applyRegistration, whether ServerHost moves to the new endpoint.
bool registerAt(const VL::Store::MainStoreReader& reader, const std::wstring& user, bool atNewEndpoint)
{
    std::wstring url;
    const Steps::UrlBuilder build =
        atNewEndpoint ? &VL::Transfer::buildReRegistrationUrl : &VL::Transfer::buildRegistrationUrl;
    const auto row = Steps::rowWithUrl(reader, user, build, url);
    if (!row) {
        return false;
    }
    VL::Transfer::TransferRequest request;
    std::int64_t lastLogonTime = -1;
    Steps::ClientInfo info;
    // At a new endpoint the user is new to that server.
    if (atNewEndpoint) info.stateOverride = VL::Enums::ClientState::NeverConnected;
    // A message that cannot be written ends the attempt before anything is sent, with the row
    // unchanged.
    if (!Steps::writeClientInfo(reader, *row, info, request, lastLogonTime)) {
        return false;
    }
    Steps::prepare(request, url, *row, RegistrationExchange);
    if (atNewEndpoint) {
        VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"Trying to re-register user \"%s\" to new url \"%S\".",
               row->UserName, request.url);
    } else {
        VL_LOG(LogLevel::INFO, LogCategory::HTTP, L"Trying to register user \"%s\" to url \"%S\".", row->UserName,
               request.url);
    }
    Steps::run(request);
    return applyRegistration(user, *row, request, lastLogonTime, atNewEndpoint);
}

}  // namespace

bool Updater::registerUser(const VL::Store::MainStoreReader& reader, const std::wstring& user)
{
    return registerAt(reader, user, false);
}

// Can be repeated after a lost answer: the server's "already known" reply also moves the row to
// the new endpoint and counts as success.
bool Updater::reRegisterUser(const VL::Store::MainStoreReader& reader, const std::wstring& user)
{
    return registerAt(reader, user, true);
}

}  // namespace VL::Updater
