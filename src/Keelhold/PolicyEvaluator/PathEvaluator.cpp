#include "Keelhold/PolicyEvaluator/PathEvaluator.h"

#include "Platform/Text/NoCase.h"

#include "Keelhold/PolicyEvaluator/RegexCache.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <cwctype>

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

namespace {

using VL::Enums::LogLevel;
using VL::Platform::DriveKind;

constexpr const wchar_t* kProgramFiles = L"$ProgramFiles";
constexpr const wchar_t* kSystemDrive = L"$SystemDrive";
constexpr const wchar_t* kFixedDrives = L"$FixedDrives";
constexpr const wchar_t* kLocalDrives = L"$LocalDrives";
constexpr const wchar_t* kRemoteDrives = L"$RemoteDrives";
constexpr const wchar_t* kRemovableDrives = L"$RemovableDrives";

bool isDriveVariable(const std::wstring& name)
{
    return name == kFixedDrives || name == kLocalDrives || name == kRemoteDrives || name == kRemovableDrives;
}

bool startsWithNoCase(const std::wstring& text, const std::wstring& prefix)
{
    if (prefix.empty() || text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::towupper(static_cast<wint_t>(text[i])) != std::towupper(static_cast<wint_t>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

bool quoteIsOpen(const std::wstring& text)
{
    const std::size_t open = text.rfind(L"\\Q");
    if (open == std::wstring::npos) {
        return false;
    }
    const std::size_t close = text.rfind(L"\\E");
    return close == std::wstring::npos || close < open;
}

// Where a variable's name stands in a pattern that may be expanded: 1 after a leading "\",
// 2 after a leading "\Q", 0 elsewhere (the pattern is then left alone).
std::size_t variablePosition(const std::wstring& pattern, const std::wstring& name)
{
    const std::size_t at = pattern.find(name);
    if (at == 1 && pattern.compare(0, 2, L"\\$") == 0) {
        return 1;
    }
    if (at == 2 && pattern.compare(0, 3, L"\\Q$") == 0) {
        return 2;
    }
    return 0;
}

// Position 1 replaces the "\" and the name (the value is quoted when it is a drive: drive
// values are literal text, "\\srv\share" included); position 2 only the name, inside the quote.
std::wstring substitute(const std::wstring& pattern, std::size_t position, const std::wstring& name,
                        const std::wstring& value, bool literal)
{
    if (position == 1) {
        return (literal ? PathEvaluator::quoted(value) : value) + pattern.substr(1 + name.size());
    }
    return pattern.substr(0, 2) + (literal ? PathEvaluator::insideQuote(value) : value) +
           pattern.substr(2 + name.size());
}

}  // namespace

PathEvaluator::PathEvaluator(ImpersonationRunner runner, UserEnvironment& environment, DriveLister drives)
    : _runner(std::move(runner)), _environment(environment), _drives(std::move(drives))
{
    if (!_drives) {
        _drives = [] { return VL::Platform::UserDrives::list(); };
    }
}

std::wstring PathEvaluator::insideQuote(const std::wstring& value)
{
    std::wstring out;
    std::size_t start = 0;
    for (std::size_t at = value.find(L"\\E"); at != std::wstring::npos; at = value.find(L"\\E", start)) {
        out.append(value, start, at - start);
        out += L"\\E\\\\E\\Q";
        start = at + 2;
    }
    out.append(value, start, std::wstring::npos);
    return out;
}

std::wstring PathEvaluator::quoted(const std::wstring& value) { return L"\\Q" + insideQuote(value) + L"\\E"; }

std::pair<std::wstring, std::wstring> PathEvaluator::fileDrive(const PolicyQuery& query)
{
    const std::wstring& path = query.filePath;
    const std::size_t lead = path.find_first_not_of(L"\\/");
    if (lead == std::wstring::npos) {
        return {};
    }
    const std::size_t end = path.find_first_of(L"\\/", lead);
    std::wstring value = path.substr(0, end);
    if (value.empty()) {
        return {};
    }
    return {query.isOnRemoteDrive ? kRemoteDrives : kLocalDrives, value};
}

void PathEvaluator::buildVariables()
{
    if (_variablesBuilt) {
        return;
    }
    auto build = [this] {
        _variables.clear();
        _networkNames.clear();
        _variables[kProgramFiles] = {L"%PROGRAMFILES%", L"%PROGRAMFILES(x86)%"};
        _variables[kSystemDrive] = {L"%SYSTEMDRIVE%"};
        auto& fixed = _variables[kFixedDrives];
        auto& local = _variables[kLocalDrives];
        auto& removable = _variables[kRemovableDrives];
        auto& remote = _variables[kRemoteDrives];
        for (const auto& drive : _drives()) {
            std::vector<std::wstring> texts{drive.letter};
            if (!drive.universalName.empty()) {
                texts.push_back(drive.universalName);
                _networkNames[drive.letter] = drive.universalName;
            }
            const auto kind = static_cast<DriveKind>(drive.driveType);
            auto add = [&texts](std::vector<std::wstring>& to) { to.insert(to.end(), texts.begin(), texts.end()); };
            if (kind == DriveKind::Fixed || kind == DriveKind::RamDisk) {
                add(fixed);
            }
            if (kind == DriveKind::Removable || kind == DriveKind::Fixed || kind == DriveKind::CdRom ||
                kind == DriveKind::RamDisk) {
                add(local);
            }
            if (kind == DriveKind::Removable || kind == DriveKind::CdRom) {
                add(removable);
            }
            if (kind == DriveKind::Remote) {
                add(remote);
            }
        }
    };
    if (_runner) {
        _runner(build);
    } else {
        build();
    }
    _variablesBuilt = true;
}

std::vector<std::wstring> PathEvaluator::expandVariables(const std::wstring& pattern, const PolicyQuery& query)
{
    if (pattern.compare(0, 2, L"\\$") != 0 && pattern.compare(0, 3, L"\\Q$") != 0) {
        return {pattern};
    }
    buildVariables();
    std::vector<std::wstring> copies;
    for (const auto& [name, texts] : _variables) {
        const std::size_t position = variablePosition(pattern, name);
        if (position == 0) {
            continue;
        }
        for (const auto& text : texts) {
            copies.push_back(substitute(pattern, position, name, text, isDriveVariable(name)));
        }
        if (!texts.empty()) {
            break;
        }
    }
    const auto [driveName, driveValue] = fileDrive(query);
    if (!driveName.empty()) {
        if (const std::size_t position = variablePosition(pattern, driveName); position != 0) {
            copies.push_back(substitute(pattern, position, driveName, driveValue, true));
        }
    }
    if (copies.empty()) {
        copies.push_back(pattern);
    }
    return copies;
}

std::wstring PathEvaluator::expandEnvironment(const std::wstring& text)
{
    const std::size_t first = text.find(L'%');
    if (first == std::wstring::npos || text.size() < 2 || first >= text.size() - 2) {
        return text;
    }
    std::vector<std::wstring> pieces;
    std::size_t start = 0;
    for (std::size_t at = text.find(L'%'); at != std::wstring::npos; at = text.find(L'%', start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    pieces.push_back(text.substr(start));

    std::wstring out = pieces[0];
    bool candidate = true;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::wstring& piece = pieces[i];
        if (!candidate) {
            out += piece;
            candidate = true;
            continue;
        }
        if (const auto value = _environment.find(VL::Platform::Text::upperCase(piece))) {
            out += quoteIsOpen(out) ? insideQuote(*value) : quoted(*value);
            candidate = false;
        } else {
            out += L"%" + piece;
        }
    }
    return out;
}

std::vector<std::wstring> PathEvaluator::expand(const std::wstring& pattern, const PolicyQuery& query)
{
    if (pattern.empty()) {
        return {};
    }
    std::vector<std::wstring> out;
    for (const auto& copy : expandVariables(pattern, query)) {
        out.push_back(expandEnvironment(copy));
    }
    return out;
}

bool PathEvaluator::matchOne(const std::wstring& path, const std::wstring& expression)
{
    if (path.empty() || expression.empty()) {
        return false;
    }
    const RegexResult r = RegexCache::match(path, expression);
    if (r.failed) {
        VL_LOG(LogLevel::WARN, LogCategory::POLICY, L"- Path filter error: '%S'. Tried to match \"%s\" against \"%s\".",
               r.error, path, expression);
        return false;
    }
    if (r.matched) {
        VL_LOG(LogLevel::DEBUG, LogCategory::POLICY, L"Successfully matched \"%s\" against \"%s\".", path, expression);
    }
    return r.matched;
}

bool PathEvaluator::matchRule(const std::wstring& pattern, const PolicyQuery& query)
{
    for (const auto& expression : expand(pattern, query)) {
        if (matchOne(query.filePath, expression)) {
            return true;
        }
        if (!query.isOnRemoteDrive) {
            continue;
        }
        // A file started through the universal name of a mapped drive matches the rules
        // written with the drive's letter.
        buildVariables();
        for (const auto& [letter, universal] : _networkNames) {
            if (startsWithNoCase(query.filePath, universal) &&
                matchOne(letter + query.filePath.substr(universal.size()), expression)) {
                return true;
            }
        }
    }
    return false;
}

bool PathEvaluator::matchPathListRule(const VL::Store::MainStoreReader& main,
                                      const VL::DBAdapter::Entities::PolicyRulesEntity& rule, const PolicyQuery& query)
{
    if (!_policy || !_policy->isFor(main, query.userUuid)) {
        _policy = UserPolicyCache::get(main, query.userUuid);
    }
    const auto& userPaths = _policy->paths(main);
    for (const auto& list : rule.PolicyRuleAppliesTo) {
        // An empty list UUID names no list (the store would take it as "every list").
        const auto rows = userPaths.find(list);
        if (list.empty() || rows == userPaths.end()) {
            continue;
        }
        for (const auto& row : rows->second) {
            if (matchRule(row->Path, query)) {
                return true;
            }
        }
    }
    return false;
}

bool PathEvaluator::matchVirtualPathListRule(const PathEntries& entries,
                                             const VL::DBAdapter::Entities::PolicyRulesEntity& rule,
                                             const PolicyQuery& query)
{
    for (const auto& list : rule.PolicyRuleAppliesTo) {
        for (const auto& entry : entries) {
            if (entry && entry->ListUUID == list && matchRule(entry->Path, query)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
