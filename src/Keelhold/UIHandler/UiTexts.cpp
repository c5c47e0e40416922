/*
 * Builds and reads the separator-based texts exchanged with the tray program. Event and
 * configuration lines follow the same path: fields are put in a fixed order, cleaned of separators
 * and joined, so a reader can split them by position. Long event names are first shortened in the
 * middle, counted in UTF-16 units whatever the width of wchar_t. UiState converts a client's state
 * in both directions, so parse and message must keep the same field order.
 */
#include "Keelhold/UIHandler/UiTexts.h"

#include <cwchar>
#include <stdexcept>
#include <vector>

#include "Keelhold/UIHandler/UIHandler.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

namespace VL::UIHandler {

namespace {

// Limits in UTF-16 units for the application name and folder; the three dots of a cut count
// towards them.
constexpr std::size_t kNameLimit = 256;
// The same kind of limit for policy and rule names.
constexpr std::size_t kRuleLimit = 128;

bool isHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The text split into characters as the tray program counts them: a character above the
// basic plane is two UTF-16 units, as is a surrogate pair already held as two units.
struct Character {
    std::size_t start;
    std::size_t length;   // wide characters
    std::size_t units;    // UTF-16 units
};

// Works for both widths of wchar_t. With 32-bit units, "A" followed by U+1F600 gives {0,1,1} and
// {1,1,2}; with 16-bit units the second entry is {1,2,2}. A surrogate without its partner counts
// as one character of one unit.
std::vector<Character> charactersOf(const std::wstring& text)
{
    std::vector<Character> characters;
    characters.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<std::uint32_t>(text[i]);
        if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            characters.push_back({i, 2, 2});
            i += 2;
        } else {
            characters.push_back({i, 1, c > 0xFFFF ? 2u : 1u});
            ++i;
        }
    }
    return characters;
}

// Field text with the separators of its line (and control characters) made spaces.
std::wstring eventField(std::wstring text)
{
    for (auto& c : text) {
        // The event separator \v is 0x0B and so falls in this range, as do TAB and line breaks.
        // The unsigned cast keeps a negative wchar_t from passing as a control character.
        if (static_cast<std::uint32_t>(c) < 0x20) c = L' ';
    }
    return text;
}

std::wstring configurationField(std::wstring text)
{
    for (auto& c : text) {
        // Only the separator of the configuration line is replaced; control characters stay as
        // they are.
        if (c == L'#') c = L' ';
    }
    return text;
}

bool isManifest(const std::wstring& name)
{
    return name == L"AppxManifest.xml" || name == L"AppxBundleManifest.xml";
}

std::wstring lastElement(const std::wstring& folder)
{
    // A folder that ends with a backslash yields an empty element, so callers remove that
    // backslash first.
    const std::size_t slash = folder.rfind(L'\\');
    return slash == std::wstring::npos ? folder : folder.substr(slash + 1);
}

void cutLastElement(std::wstring& folder)
{
    const std::size_t slash = folder.rfind(L'\\');
    if (slash != std::wstring::npos) folder.resize(slash);
}

// A Store package's manifest is shown as its package: the package folder's name up to its
// first "_", the package folder without the trailing backslash.
void packageOfManifest(std::wstring& name, std::wstring& folder)
{
    if (!isManifest(name)) return;
    // For AppxBundleManifest.xml in "C:\Apps\Tool_1.0_x64\AppxMetadata\", the backslash goes
    // first, then the AppxMetadata element, which leaves "C:\Apps\Tool_1.0_x64" as the folder and
    // "Tool" as the name.
    if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    if (lastElement(folder) == L"AppxMetadata") cutLastElement(folder);
    const std::wstring package = lastElement(folder);
    // Without a "_" find returns npos and the whole folder name becomes the package name.
    name = package.substr(0, package.find(L'_'));
}

}  // namespace

// Keeps the start and the end of a long text, since both help to recognise a path or name. With
// limit 10, "abcdefghijkl" has 12 units, so the head gets 5 and the tail 10 - 5 - 3 = 2, giving
// "abcde...kl". Limit 256 splits into 128 and 125, limit 128 into 64 and 61.
std::wstring middleCut(const std::wstring& text, std::size_t limit)
{
    const std::vector<Character> characters = charactersOf(text);
    std::size_t units = 0;
    for (const Character& c : characters) units += c.units;
    if (units <= limit) return text;
    if (limit < 3) return std::wstring(L"...").substr(0, limit);

    const std::size_t headLimit = limit / 2;
    const std::size_t tailLimit = limit - headLimit - 3;
    std::size_t head = 0;   // characters
    // Whole characters are taken, so one of two units that no longer fits is left out and the
    // result is a unit shorter instead of holding half a pair.
    for (std::size_t used = 0; head < characters.size() && used + characters[head].units <= headLimit; ++head) {
        used += characters[head].units;
    }
    std::size_t tail = characters.size();   // first character of the tail
    // The tail grows backwards from the end and stops at the head, so no character appears twice.
    for (std::size_t used = 0; tail > head && used + characters[tail - 1].units <= tailLimit; --tail) {
        used += characters[tail - 1].units;
    }
    // head and tail count characters; their start offsets turn them into positions in the text,
    // with the text's end standing for an index past the last character.
    const std::size_t headEnd = head < characters.size() ? characters[head].start : text.size();
    const std::size_t tailStart = tail < characters.size() ? characters[tail].start : text.size();
    return text.substr(0, headEnd) + L"..." + text.substr(tailStart);
}

std::wstring composeEventText(const std::wstring& action, const std::wstring& time, std::wstring appName,
                              std::wstring appFolder, const std::wstring& hash, const std::wstring& policyName,
                              const std::wstring& policyId, const std::wstring& ruleName, const std::wstring& ruleId)
{
    // This must precede the cuts, because a shortened folder could lose the elements from which
    // the package name is taken.
    packageOfManifest(appName, appFolder);
    const std::wstring fields[] = {
        action,
        time,
        middleCut(appName, kNameLimit),
        middleCut(appFolder, kNameLimit),
        hash,
        middleCut(policyName, kRuleLimit),
        policyId,
        middleCut(ruleName, kRuleLimit),
        ruleId,
    };
    std::wstring text;
    for (const std::wstring& field : fields) {
        // Comparing addresses finds the first field, so nine fields always get eight separators.
        // An empty field still keeps its place, and later fields do not shift.
        if (&field != &fields[0]) text += L'\v';
        text += eventField(field);
    }
    return text;
}

std::wstring userNameOfKey(const std::wstring& userKey)
{
    // Splits at the last backslash, as domainOfKey does, so the two parts belong together:
    // "OFFICE\ann" gives "ann" and "OFFICE".
    const std::size_t slash = userKey.rfind(L'\\');
    return slash == std::wstring::npos ? userKey : userKey.substr(slash + 1);
}

std::wstring domainOfKey(const std::wstring& userKey)
{
    const std::size_t slash = userKey.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : userKey.substr(0, slash);
}

std::wstring clientStateText(std::int32_t clientState)
{
    // The number may match no enumerator. A null text and an out_of_range exception both end as an
    // empty field, so an odd state does not stop the configuration from being sent.
    try {
        const wchar_t* text = VL::Enums::toWString(static_cast<VL::Enums::ClientState>(clientState));
        return text != nullptr ? text : L"";
    } catch (const std::out_of_range&) {
        return L"";
    }
}

std::wstring agentVersionText() { return getVersion() + L".0." + getBuild(); }

std::wstring composeConfigurationText(const std::wstring& userKey, const std::wstring& userUuid,
                                      const std::wstring& machineName, const std::wstring& machineUuid,
                                      const std::wstring& serverHost, std::int32_t clientState,
                                      const std::wstring& version)
{
    // Only the user name of the key goes into the line; the domain is left out.
    const std::wstring fields[] = {
        userNameOfKey(userKey), userUuid, machineName, machineUuid, serverHost, clientStateText(clientState), version,
    };
    std::wstring text;
    for (const std::wstring& field : fields) {
        if (&field != &fields[0]) text += L'#';
        text += configurationField(field);
    }
    return text;
}

// Splits at every TAB, so "u1\ticon\t1\t0" gives UUID "u1", icon "icon", hide true and notify
// false.
UiState UiState::parse(const std::wstring& text)
{
    std::vector<std::wstring> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = text.find(L'\t', start);
        fields.push_back(text.substr(start, tab == std::wstring::npos ? std::wstring::npos : tab - start));
        if (tab == std::wstring::npos) break;
        start = tab + 1;
    }
    // Missing fields become empty and extra ones are dropped, so the indexes below are valid even
    // for an empty text. A missing flag reads as 0, which makes notify false here although the
    // member's default is true.
    fields.resize(4);
    // wcstol yields 0 for text that does not start with a number, so such a flag is off.
    const auto flag = [](const std::wstring& field) { return std::wcstol(field.c_str(), nullptr, 10) != 0; };
    UiState state;
    state.userUuid = fields[0];
    state.icon = fields[1];
    state.hide = flag(fields[2]);
    state.notify = flag(fields[3]);
    return state;
}

MsgProtocol UiState::message() const
{
    MsgProtocol state;
    // Same order as the indexes in parse; a change here needs the same change there, or stored
    // states would be misread.
    state.appendString(userUuid).appendString(icon).appendInt(hide ? 1 : 0).appendInt(notify ? 1 : 0);
    return state;
}

MsgProtocol guiMessage(std::uint32_t opcode, const std::wstring& text)
{
    MsgProtocol message;
    message.appendUInt(opcode).appendString(text);
    return message;
}

MsgProtocol switchesMessage(bool hide, bool notify)
{
    MsgProtocol message;
    message.appendUInt(GUI_OPCODE_HIDE_UNHIDE_TASKBAR_ICON_SHOW_NOTSHOW_NOTIFICATION)
        .appendInt(hide ? 1 : 0)
        .appendInt(notify ? 1 : 0);
    return message;
}

}  // namespace VL::UIHandler
