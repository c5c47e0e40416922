/*
 * Rewrites a path pattern into the expressions it stands for, using one user's drives and
 * environment. The constructor turns the drive list into replacement texts for each variable.
 * expand() then replaces a variable that opens the pattern, adds a copy for the file's own drive,
 * and last replaces names between percent signs. That order matters because some variables have
 * percent names as their texts, which only the last step resolves. The maps are not changed after
 * construction.
 */
#include "Keelhold/PolicyEvaluator/PathContext.h"

#include "Platform/Text/NoCase.h"

namespace VL::PolicyEvaluator::PolicyEvaluatorImpl {

namespace {

using VL::Platform::DriveKind;

constexpr const wchar_t* kProgramFiles = L"$ProgramFiles";
constexpr const wchar_t* kSystemDrive = L"$SystemDrive";
constexpr const wchar_t* kFixedDrives = L"$FixedDrives";
constexpr const wchar_t* kLocalDrives = L"$LocalDrives";
constexpr const wchar_t* kRemoteDrives = L"$RemoteDrives";
constexpr const wchar_t* kRemovableDrives = L"$RemovableDrives";

// Separates variables whose texts are literal drive names from those whose texts are percent
// names; substitute() leaves the latter bare, and expandEnvironment() quotes their values.
bool isDriveVariable(const std::wstring& name)
{
    return name == kFixedDrives || name == kLocalDrives || name == kRemoteDrives || name == kRemovableDrives;
}

bool quoteIsOpen(const std::wstring& text)
{
    // Only the last \Q and the last \E count: in `\Qa\Eb` they stand at 0 and 3, so the quote is
    // closed.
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
    // The position alone is not enough: in `x$LocalDrives` the name also stands at 1, but no
    // backslash comes before it.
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
    // With the value `C:`, `\$LocalDrives\\a` becomes `\QC:\E\\a`, while `\Q$LocalDrives\a\E`
    // becomes `\QC:\a\E` because its own quote goes on after the value.
    if (position == 1) {
        return (literal ? PathContext::quoted(value) : value) + pattern.substr(1 + name.size());
    }
    return pattern.substr(0, 2) + (literal ? PathContext::insideQuote(value) : value) +
           pattern.substr(2 + name.size());
}

}  // namespace

PathContext::PathContext(std::shared_ptr<const Drives> drives, std::shared_ptr<const Environment> environment)
    : _drives(std::move(drives)), _environment(std::move(environment))
{
    _variables[kProgramFiles] = {L"%PROGRAMFILES%", L"%PROGRAMFILES(x86)%"};
    _variables[kSystemDrive] = {L"%SYSTEMDRIVE%"};
    // Taking the references creates all four entries, so without drives they exist with no texts.
    // References into a std::map stay valid while others are inserted.
    auto& fixed = _variables[kFixedDrives];
    auto& local = _variables[kLocalDrives];
    auto& removable = _variables[kRemovableDrives];
    auto& remote = _variables[kRemoteDrives];
    if (!_drives) {
        return;
    }
    for (const auto& drive : *_drives) {
        // A drive with a network name supplies two texts, so a pattern opening with its variable
        // gets a copy for each.
        std::vector<std::wstring> texts{drive.letter};
        if (!drive.universalName.empty()) {
            texts.push_back(drive.universalName);
            _networkNames[drive.letter] = drive.universalName;
        }
        const auto kind = static_cast<DriveKind>(drive.driveType);
        auto add = [&texts](std::vector<std::wstring>& to) { to.insert(to.end(), texts.begin(), texts.end()); };
        // The groups overlap: a fixed drive counts as fixed and local, a CD-ROM as local and
        // removable, a remote one only as remote. A kind not tested here joins no group.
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
}

std::wstring PathContext::insideQuote(const std::wstring& value)
{
    std::wstring out;
    std::size_t start = 0;
    for (std::size_t at = value.find(L"\\E"); at != std::wstring::npos; at = value.find(L"\\E", start)) {
        out.append(value, start, at - start);
        // The quote is closed, the backslash escaped, the E left as a plain letter and the quote
        // reopened: `a\Eb` becomes `a\E\\E\Qb`.
        out += L"\\E\\\\E\\Q";
        start = at + 2;
    }
    out.append(value, start, std::wstring::npos);
    return out;
}

std::wstring PathContext::quoted(const std::wstring& value) { return L"\\Q" + insideQuote(value) + L"\\E"; }

PathContext::FileDrive PathContext::fileDrive(const std::wstring& path, bool onRemoteDrive)
{
    // Leading separators are skipped in the search but kept in the result: `C:\a` gives `C:`, and
    // `\\srv\share\f` gives `\\srv`. A path of separators alone, or an empty one, has no drive.
    const std::size_t lead = path.find_first_not_of(L"\\/");
    if (lead == std::wstring::npos) {
        return {};
    }
    const std::size_t end = path.find_first_of(L"\\/", lead);
    std::wstring value = path.substr(0, end);
    if (value.empty()) {
        return {};
    }
    return {onRemoteDrive ? kRemoteDrives : kLocalDrives, value};
}

bool PathContext::opensWithVariable(const std::wstring& pattern)
{
    // compare() stops at the pattern's end, so a pattern shorter than the opening is simply
    // unequal.
    return pattern.compare(0, 2, L"\\$") == 0 || pattern.compare(0, 3, L"\\Q$") == 0;
}

std::vector<std::wstring> PathContext::variableCopies(const std::wstring& pattern) const
{
    std::vector<std::wstring> copies;
    if (!opensWithVariable(pattern)) {
        return copies;
    }
    for (const auto& [name, texts] : _variables) {
        const std::size_t position = variablePosition(pattern, name);
        if (position == 0) {
            continue;
        }
        for (const auto& text : texts) {
            copies.push_back(substitute(pattern, position, name, text, isDriveVariable(name)));
        }
        // No variable name is the beginning of another, so at most one can open the pattern and
        // the search can end here.
        if (!texts.empty()) {
            break;
        }
    }
    return copies;
}

std::optional<std::wstring> PathContext::fileDriveCopy(const std::wstring& pattern, const FileDrive& fileDrive)
{
    const auto& [name, value] = fileDrive;
    if (name.empty() || !opensWithVariable(pattern)) {
        return std::nullopt;
    }
    const std::size_t position = variablePosition(pattern, name);
    if (position == 0) {
        return std::nullopt;
    }
    // The file's drive is literal text under either name, hence the fixed `true`.
    return substitute(pattern, position, name, value, true);
}

std::vector<std::wstring> PathContext::expand(const std::wstring& pattern, const FileDrive& fileDrive) const
{
    if (pattern.empty()) {
        return {};
    }
    std::vector<std::wstring> copies = variableCopies(pattern);
    // The file's drive may also be among the variable's texts; equal copies are not merged.
    if (auto copy = fileDriveCopy(pattern, fileDrive)) {
        copies.push_back(std::move(*copy));
    }
    // A variable without texts also ends up here, so a non-empty pattern yields at least one
    // expression.
    if (copies.empty()) {
        copies.push_back(pattern);
    }
    for (auto& copy : copies) {
        copy = expandEnvironment(copy);
    }
    return copies;
}

const std::wstring* PathContext::environmentValue(const std::wstring& name) const
{
    if (!_environment || name.empty()) {
        return nullptr;
    }
    // The name is upper-cased before the lookup, so only upper-case keys in the environment map
    // can be found.
    const auto it = _environment->find(VL::Platform::Text::upperCase(name));
    return it == _environment->end() ? nullptr : &it->second;
}

std::wstring PathContext::expandEnvironment(const std::wstring& text) const
{
    const std::size_t first = text.find(L'%');
    // A name needs at least two characters after the first percent sign, as in `%A%`. The size
    // test comes first because size() - 2 would wrap around for a shorter text.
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
    // True while the next piece may be a name. After a replacement the following piece stands
    // behind the closing percent sign, so it is copied as it is: `%A%x` splits into an empty
    // piece, `A` and `x`.
    bool candidate = true;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::wstring& piece = pieces[i];
        if (!candidate) {
            out += piece;
            candidate = true;
            continue;
        }
        if (const std::wstring* value = environmentValue(piece)) {
            // The test looks at the output so far, so quotes from the pattern and from earlier
            // values both count. With A as `C:\w`, `\Q%A%\x\E` becomes `\QC:\w\x\E`, and `%A%\\x`
            // becomes `\QC:\w\E\\x`.
            out += quoteIsOpen(out) ? insideQuote(*value) : quoted(*value);
            candidate = false;
        } else {
            // An unknown name gets its percent sign back and the next piece is still tried, so in
            // `%NO%A%` the second sign can open `A`.
            out += L"%" + piece;
        }
    }
    return out;
}

}  // namespace VL::PolicyEvaluator::PolicyEvaluatorImpl
