/*
 * Loads a server reply and prepares it for the parse operations. initialize reads the stream into
 * one string and load parses it, saves a masked debug copy if asked, checks the format version and
 * collects the leaf parts. The parse operations then walk those leaves and sort them by kind
 * through readKind, so initialize has to succeed first. A failed load leaves no leaves behind, and
 * the user's row is shared by pointer and must outlive its use.
 */
#include "Keelhold/MIME/MimeReader.h"

#include "Keelhold/MIME/MimeDebugCopy.h"
#include "Keelhold/MIME/MimeFieldReader.h"
#include "VlAgentCommon/Logger/Assert.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "VlAgentCommon/Strings/StringHelpers.h"


#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace VL::MIME {

namespace {

using VL::Enums::LogLevel;

constexpr const char* kVersionMin = "2.1";  // MIME_VERSION_TRANSFER_VAL_MIN
constexpr const char* kVersionMax = "3.0";  // MIME_VERSION_TRANSFER_VAL_MAX
constexpr std::string_view kVersionField = "VLMX-Transfer-Format-Version";
// Values the debug copy shows as the log does: the password, a proxy address's user information.
constexpr std::string_view kMaskedFields[] = {"Proxy-Auth-Password", "Proxy-Address"};

// Splits at dots and reads each piece as a number: "2.10.3" gives {2, 10, 3}. "2." and "2..1" have
// an empty piece and give nullopt, as does a number too large for int, for which std::stoi throws.
std::optional<std::vector<int>> parseVersion(const std::string& text)
{
    std::vector<int> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string piece = text.substr(start, dot == std::string::npos ? dot : dot - start);
        if (piece.empty()) {
            return std::nullopt;
        }
        try {
            const int n = std::stoi(piece);
            if (n < 0) {
                return std::nullopt;
            }
            pieces.push_back(n);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (dot == std::string::npos) {
            return pieces;
        }
        start = dot + 1;
    }
}

// -1, 0, 1 as a is below, equal to or above b, the shorter one extended with zeros.
int compareVersions(const std::vector<int>& a, const std::vector<int>& b)
{
    // Pieces compare as numbers, so 2.10 is above 2.9, and the zero padding makes 2.1 equal to
    // 2.1.0.
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int x = i < a.size() ? a[i] : 0;
        const int y = i < b.size() ? b[i] : 0;
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

bool startsWithField(std::string_view line, std::string_view name)
{
    if (!startsWithNoCaseAscii(line, name)) {
        return false;
    }
    // Blanks may stand between name and colon, but nothing else, so a longer field name that
    // merely begins with `name` does not match.
    std::size_t i = name.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i < line.size() && line[i] == ':';
}

}  // namespace

// Goes line by line and copies everything but the masked fields byte for byte. `masking` carries
// over to the next line, because a folded value continues on lines that begin with a blank or tab.
std::string maskSecretFields(const std::string& message)
{
    std::string out;
    out.reserve(message.size());
    bool masking = false;
    std::size_t start = 0;
    while (start < message.size()) {
        const std::size_t lf = message.find('\n', start);
        const std::size_t end = lf == std::string::npos ? message.size() : lf + 1;
        const std::string_view line(message.data() + start, end - start);
        start = end;
        // front() is valid here: each line holds at least one character, as the loop runs only
        // while start is below the size.
        if (masking && (line.front() == ' ' || line.front() == '\t')) {
            continue;  // a continuation line of a masked value
        }
        const std::string_view* name = nullptr;
        for (const std::string_view& field : kMaskedFields) {
            if (startsWithField(line, field)) name = &field;
        }
        // Any line that is not a continuation decides anew, which ends the masking of the field
        // before it.
        masking = name != nullptr;
        if (!masking) {
            out.append(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        // The line end is kept out of the value and appended again below, so CRLF and LF survive.
        // For "Proxy-Auth-Password: abc" plus CRLF, colon is 19 and valueEnd 24; the value " abc"
        // loses its blank and is replaced.
        std::size_t valueEnd = line.size();
        while (valueEnd > colon + 1 && (line[valueEnd - 1] == '\n' || line[valueEnd - 1] == '\r')) --valueEnd;
        std::string_view value = line.substr(colon + 1, valueEnd - colon - 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        out.append(line.substr(0, colon + 1)).append(" ").append(MimeFieldReader::shownValue(*name, value));
        out.append(line.substr(valueEnd));
    }
    return out;
}

MimeReader::MimeReader()
{
    const std::optional<std::vector<int>> min = parseVersion(kVersionMin);
    const std::optional<std::vector<int>> max = parseVersion(kVersionMax);
    // Must stand before the two dereferences below, which need both limits to be present.
    VL_ASSERT(min && max && "MIME_VERSION_TRANSFER_VAL_MIN or MIME_VERSION_TRANSFER_VAL_MAX is incorrect");
    _minVersion = *min;
    _maxVersion = *max;
}

MimeReader::~MimeReader() = default;

bool MimeReader::isSupportedVersion(const std::string& version) const
{
    const std::optional<std::vector<int>> pieces = parseVersion(version);
    // The lower limit is included and the upper one is not: 2.1 and 2.99 pass, 3.0 and 3.0.0 are
    // refused.
    return pieces && compareVersions(*pieces, _minVersion) >= 0 && compareVersions(*pieces, _maxVersion) < 0;
}

bool MimeReader::initialize(std::istream& in, const VL::DBAdapter::Entities::SettingsEntity* settings, bool debugCopy)
{
    // The leaves are pointers to parts collected from _message, so both are emptied together and
    // no pointer from an earlier reply is left.
    _leaves.clear();
    _message.clear();
    // Set before load, which needs the UserUUID to name the debug copy.
    _settings = settings;
    try {
        VL_LOG(LogLevel::DEBUG, LogCategory::HTTP, L"Initializing the MimeReader with the input stream.");
        const std::string buffer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (load(buffer, debugCopy)) {
            return true;
        }
    } catch (const std::exception& e) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"Couldn't read the server's MIME response: %S.", e.what());
    }
    // load can fail or throw at any step; without leaves, readPolicyRules returns false and
    // getMimeBlock finds nothing.
    _leaves.clear();
    return false;
}

bool MimeReader::load(const std::string& buffer, bool debugCopy)
{
    if (buffer.empty()) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"Empty buffer on trying to parse the MIME.");
        return false;
    }
    const std::int64_t consumed = _message.load(buffer.data(), buffer.size());
    const auto length = static_cast<std::int64_t>(buffer.size());
    // Fewer bytes consumed means trailing data or a broken structure, and the reply is refused as
    // a whole.
    if (consumed != length) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP,
               L"The MIME library couldn't load the buffer. Return value: %lld; expected: %lld.", consumed, length);
        return false;
    }
    // Comes before the version check, so a reply refused for its version can still be looked at on
    // disk.
    if (debugCopy) {
        saveDebugCopy(buffer);
    }
    const std::optional<std::string> version = MimeFieldReader::getCString(_message, kVersionField, true);
    if (!version || version->empty()) {
        return false;
    }
    if (!isSupportedVersion(*version)) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP,
               L"The server's '%S' is '%S', but we are version '%S' and support all version in the range [%S, %S). "
               L"Ignoring response.",
               kVersionField, *version, kVersionMin, kVersionMin, kVersionMax);
        return false;
    }
    if (_message.collectLeafParts(_leaves) == 0) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"Wrong MIME received. Num of body parts: %d.", 0);
        return false;
    }
    return true;
}

void MimeReader::saveDebugCopy(const std::string& buffer) const
{
    if (_settings == nullptr) {
        return;
    }
    const std::wstring path =
        getApplicationPathWithBackslash() + L"vl_logs\\MimeDownload_" + _settings->UserUUID + L".txt";
    VL_LOG(LogLevel::INFO, LogCategory::GENERAL,
           L"TODO: writing the MIME input to '%s'. This is only temporary for debugging", path);
    // The masking has to happen before the write, as the buffer still holds the secret values.
    if (!writeDebugCopy(debugCopyFile(L"MimeDownload_", _settings->UserUUID), maskSecretFields(buffer))) {
        VL_LOG(LogLevel::WARN, LogCategory::GENERAL, L"Couldn't write the MIME input to '%s'.", path);
    }
}

bool MimeReader::readKind(const CMimeBody& part, VL::Enums::MimeContentType& kind) const
{
    if (MimeFieldReader::getEnum(part, "Content-Type", true, kind)) {
        return true;
    }
    VL_LOG(LogLevel::WARN, LogCategory::HTTP, L"No %S in one MIME block or couldn't parse it. Skipping the block.",
           "Content-Type");
    return false;
}

// Returns the first properties part, or nullptr if there is none. The pointer refers to a part of
// _message and must not be kept beyond the next initialize.
CMimeBody* MimeReader::getMimeBlock()
{
    for (CMimeBody* part : _leaves) {
        VL::Enums::MimeContentType kind = VL::Enums::MimeContentType::Undefined;
        if (readKind(*part, kind) && kind == VL::Enums::MimeContentType::Properties) {
            return part;
        }
    }
    VL_LOG(LogLevel::ERROR, LogCategory::HTTP, L"Couldn't find the %S block in the MIME file.",
           "application/x-vlmx-properties");
    return nullptr;
}

}  // namespace VL::MIME
