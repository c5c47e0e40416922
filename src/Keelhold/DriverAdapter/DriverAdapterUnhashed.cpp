// What the driver answers alone for content without a hash, user by user.
#include "Keelhold/DriverAdapter/DriverAdapter.h"
#include "Keelhold/DriverAdapter/UnhashedAnswers.h"
#include "Keelhold/PolicyEvaluator/SettingsCache.h"
#include "Keelhold/PolicyEvaluator/UnhashedRefusal.h"
#include "Keelhold/UserContextManager/UserSettingsHelper.h"
#include "Platform/Token/Token.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/StoreReader.h"

namespace VL::DriverAdapter {

using VL::DBAdapter::Entities::SettingsEntity;
using VL::Enums::LogLevel;
using VL::PolicyEvaluator::UnhashedRefusal;
using VL::Platform::Token;

namespace {

std::optional<UnhashedAnswers> readAnswers() {
    try {
        // The session opens before the Core has opened the stores: nothing to tell yet (a
        // reader of a store not open ends the process), the first forget after them tells it.
        using Store = VL::Store::MainStoreReader::Store;
        if ((Store::defaultStore().state() & Store::Initialized) == 0) return std::nullopt;
        VL::Store::MainStoreReader main;
        const auto system = VL::PolicyEvaluator::PolicyEvaluatorImpl::SettingsCache::get(main, Token::LocalSystemSid);
        UnhashedAnswers answers;
        SettingsEntity fresh;
        VL::UserContextManager::UserSettingsHelper::setDefaultSettings(fresh);
        answers.refuseByDefault = UnhashedRefusal::refuses(fresh, system.get());
        for (const auto& row : main.select<SettingsEntity>()) {
            if (!row) continue;
            if (const auto uid = Token::uidOfSid(row->UserSID)) {
                answers.users[static_cast<std::uint32_t>(*uid)] = UnhashedRefusal::refuses(*row, system.get());
            }
        }
        return answers;
    } catch (const std::exception&) {
        return std::nullopt;  // no store yet: nothing to tell
    }
}

}  // namespace

bool DriverAdapter::tellUnhashedAnswers() {
    const auto answers = readAnswers();
    if (!answers) return false;
    const auto bytes = answers->toBytes();
    const std::uint32_t status = control(IOCTL_UNHASHED_ANSWERS, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    if (status != 0) {
        VL_LOG(LogLevel::DEBUG, LogCategory::ADAPTER, L"The VlDriver takes no answers for content without a hash, ErrorCode=%d.",
               status);
        return false;
    }
    std::size_t refusing = 0;
    for (const auto& [uid, refuses] : answers->users) refusing += refuses ? 1 : 0;
    VL_LOG(LogLevel::INFO, LogCategory::ADAPTER,
           L"The VlDriver refuses content without a hash alone for %d of %d users (a new user: %s).",
           static_cast<int>(refusing), static_cast<int>(answers->users.size()),
           answers->refuseByDefault ? L"refused" : L"allowed");
    return true;
}

}  // namespace VL::DriverAdapter
