// Server replies from outside: the reader's initialize and its three parses, and the masking
// of the debug copy. Nothing may crash, throw or leave a record that breaks what the reader
// promises. Log lines are not formatted (formatting them costs nine tenths of the time).
#include "../encrypted_value/FuzzSecrets.h"
#include "../mime/FuzzSetup.h"

#include "Keelhold/MIME/MimeFieldReader.h"
#include "Keelhold/MIME/MimeReader.h"
#include "Keelhold/Transfer/Response.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace Entities = VL::DBAdapter::Entities;
using Reader = VL::MIME::MimeReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    configureMimeForFuzzing();
    setUpFuzzSecrets();
    Entities::SettingsEntity row;
    row.SettingsID = 3;
    row.UserUUID = kFuzzUserUuid;
    row.MachineUUID = kFuzzMachineUuid;

    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string masked = VL::MIME::maskSecretFields(text);
    if (masked.size() > text.size() + 16 * (text.size() / 20 + 1)) __builtin_trap();
    (void)VL::MIME::MimeFieldReader::shownValue("Proxy-Address", text);

    std::istringstream in(text);
    Reader reader;
    if (!reader.initialize(in, &row, false)) return 0;

    Entities::SettingsEntity settings = row;
    (void)reader.parseSettings(settings);
    if (!settings.PrimaryServerEndpointURI.empty() && !VL::Transfer::Response::isStorableEndpointUri(settings.PrimaryServerEndpointURI))
        __builtin_trap();

    Reader::Records<Entities::PolicyRulesEntity> rules;
    (void)reader.parsePolicyRules(settings, rules);
    for (std::size_t i = 0; i < rules.size(); ++i)
        if (!rules[i] || rules[i]->PolicyRulePriority < 1 || rules[i]->PolicyRuleMessage.empty()) __builtin_trap();

    Reader::Records<Entities::ListsEntity> lists;
    Reader::Records<Entities::CertificateListsEntity> certificates;
    Reader::Records<Entities::HashListsEntity> hashes;
    Reader::Records<Entities::PathListsEntity> paths;
    (void)reader.parseLists(lists, certificates, hashes, paths);
    for (const auto& hash : hashes)
        if (hash->Hash.empty() || hash->ListID < 0 || hash->ListID >= static_cast<std::int64_t>(lists.size()))
            __builtin_trap();
    return 0;
}
