#pragma once
// Reads the management server's reply to a policy request (or a one-file query): checks the
// exchange format version ([2.1, 3.0)), insists that the whole body is one message, and turns
// its leaf parts into the records the caller writes to the main store: the user's settings
// (properties part), the policy rules and default behaviour, and the lists with their entries.
// It writes nothing to a store; records go into the caller's lists. Every failure is a false
// result with its log line; no exception leaves the reader. Secret values are never logged:
// the proxy password is shown as "<redacted>", also in the debug copy of the reply, which is
// written owner-only (0600) and never through a link.
//
// Calling orders: policy update: initialize (debug copy on), parsePolicyRules, parseLists,
// parseSettings; one-file query: initialize (debug copy off), parseSettings,
// parsePolicyRules, parseLists.
#include "Keelhold/MIME/CMimeMessage.h"
#include "VlAgentCommon/DBAdapter/Entities/MainListEntities.h"
#include "VlAgentCommon/DBAdapter/Entities/SettingsEntity.h"
#include "VlAgentCommon/Enums/Enums.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace VL::MIME {

class MimeReader {
public:
    template <class T>
    using Records = std::vector<std::shared_ptr<T>>;

    // The version limits are constants of the build; unreadable ones end the program.
    MimeReader();
    ~MimeReader();
    MimeReader(const MimeReader&) = delete;
    MimeReader& operator=(const MimeReader&) = delete;

    // Reads the whole stream and loads it as the message. `settings` (kept, not owned) is the
    // user's row: its UserUUID names the debug copy and goes into rule and list records, its
    // SettingsID into list records. Must succeed before the parse operations.
    bool initialize(std::istream& in, const VL::DBAdapter::Entities::SettingsEntity* settings, bool debugCopy);

    // The properties part into `settings` (server-supplied fields cleared first). A "#CR#" proxy
    // password is decrypted with the password of `settings`' MachineUUID and UserUUID; one that
    // cannot be decrypted is kept as received (WARN). On false the fields read so far stay; the
    // caller discards the row.
    bool parseSettings(VL::DBAdapter::Entities::SettingsEntity& settings);
    // The rule parts (appended to `rules`, priorities 1, 2, ... in order) and the first
    // default-behaviour part (into `settings`).
    bool parsePolicyRules(VL::DBAdapter::Entities::SettingsEntity& settings,
                          Records<VL::DBAdapter::Entities::PolicyRulesEntity>& rules);
    // Every list part with its entries. A hash entry's ListID is the 0-based position of its
    // list in `lists`.
    bool parseLists(Records<VL::DBAdapter::Entities::ListsEntity>& lists,
                    Records<VL::DBAdapter::Entities::CertificateListsEntity>& certificateLists,
                    Records<VL::DBAdapter::Entities::HashListsEntity>& hashLists,
                    Records<VL::DBAdapter::Entities::PathListsEntity>& pathLists);

    // Whether `version` ("2.1", "2.10.3", ...) lies in [2.1, 3.0); pieces are read by
    // std::stoi rules, an empty or unreadable piece refuses the version.
    bool isSupportedVersion(const std::string& version) const;

private:
    CMimeBody* getMimeBlock();
    bool readKind(const CMimeBody& part, VL::Enums::MimeContentType& kind) const;
    bool parsePolicyRule(const CMimeBody& part, std::int32_t priority,
                         Records<VL::DBAdapter::Entities::PolicyRulesEntity>& rules);
    bool parseDefaultBehaviourPolicy(const CMimeBody& part, VL::DBAdapter::Entities::SettingsEntity& settings);
    bool parseList(const CMimeBody& part, VL::Enums::MimeContentType kind, const std::wstring& listUuid,
                   std::int64_t listPosition, Records<VL::DBAdapter::Entities::CertificateListsEntity>& certificateLists,
                   Records<VL::DBAdapter::Entities::HashListsEntity>& hashLists,
                   Records<VL::DBAdapter::Entities::PathListsEntity>& pathLists);
    bool addListEntry(VL::Enums::MimeContentType kind, const std::wstring& line, const std::wstring& listUuid,
                      std::int64_t listPosition,
                      Records<VL::DBAdapter::Entities::CertificateListsEntity>& certificateLists,
                      Records<VL::DBAdapter::Entities::HashListsEntity>& hashLists,
                      Records<VL::DBAdapter::Entities::PathListsEntity>& pathLists);
    bool readSettings(VL::DBAdapter::Entities::SettingsEntity& settings);
    bool readPolicyRules(VL::DBAdapter::Entities::SettingsEntity& settings,
                         Records<VL::DBAdapter::Entities::PolicyRulesEntity>& rules);
    bool readLists(Records<VL::DBAdapter::Entities::ListsEntity>& lists,
                   Records<VL::DBAdapter::Entities::CertificateListsEntity>& certificateLists,
                   Records<VL::DBAdapter::Entities::HashListsEntity>& hashLists,
                   Records<VL::DBAdapter::Entities::PathListsEntity>& pathLists);
    bool load(const std::string& buffer, bool debugCopy);
    void saveDebugCopy(const std::string& buffer) const;

    std::vector<int> _minVersion;
    std::vector<int> _maxVersion;
    const VL::DBAdapter::Entities::SettingsEntity* _settings = nullptr;
    CMimeMessage _message;
    std::vector<CMimeBody*> _leaves;
};

// The reply with the value of every "Proxy-Auth-Password" line replaced by "<redacted>" and the
// user information of every "Proxy-Address" line by "<redacted>" (their continuation lines
// dropped), for copies that land on disk.
std::string maskSecretFields(const std::string& message);

}  // namespace VL::MIME
