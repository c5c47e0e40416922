#pragma once
// The Settings rows that answer one content alike, so that OpenerScope asks one row of each
// group instead of every row. A user's rules, certificate lists and path lists are stored under
// the user's UUID and its hash lists under its Settings row, a copy for each user: rows that name
// one PolicyUUID may still hold different rules (one copy written before the other, local rules).
// So rows are grouped by what the decision reads of them, compared as read:
//   - the user's rules and certificate-list rows, every column but the row ids and the UserUUID,
//     in the order the evaluator takes them;
//   - the UUIDs of the lists that hold the content's hash for the row (its only hash-list rows
//     the decision reads);
//   - of the row: PolicyUUID, whether the user was never in contact (the server question),
//     PolicyTypeIfNoneMatch and PolicyTypeIfNewContentAndOffline. A connected user and an
//     offline one are alike: where the server may not be asked, the defaults hold only when
//     both of them allow.
// A user with path-list rows is a group of its own: path rules are expanded in that user's
// environment and drives. So is a row whose UUID is another row's SID or the reverse (the
// evaluator's lookup of that user finds no single row). Any failed read: no groups at all.
//
// The rules and lists are compared once per change of their tables, the rows read once per
// change of Settings; for each content only the list rows of its hash are read, in one select.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::ProcessEvaluator {

class OpenerGroups {
public:
    using Rows = std::vector<std::shared_ptr<const VL::DBAdapter::Entities::SettingsEntity>>;

    // The first row of each group for `hash` as `main` sees it, in Settings order; nullopt past
    // `maxGroups` groups or when a read failed.
    static std::optional<Rows> representatives(const VL::Store::MainStoreReader& main, const std::wstring& hash,
                                               std::size_t maxGroups);
};

}  // namespace VL::ProcessEvaluator
