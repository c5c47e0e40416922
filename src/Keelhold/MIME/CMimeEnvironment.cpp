/*
 * Holds the process-wide MIME settings and maps encoding and field names to the factories that
 * create their coders. All access goes through one Environment, filled with the built-in entries
 * when first used. The create functions look up a name and fall back to a default coder when there
 * is no entry. Nothing here takes a lock, so change settings and registrations before other
 * threads use them.
 */
#include "Keelhold/MIME/CMimeEnvironment.h"

#include "Keelhold/MIME/CFieldCodeAddress.h"
#include "Keelhold/MIME/CFieldCodeParameter.h"
#include "Keelhold/MIME/CFieldCodeText.h"
#include "Keelhold/MIME/CMimeCodeBase64.h"
#include "Keelhold/MIME/CMimeCodeQP.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <map>

namespace {

struct Environment {
    std::string defaultCharset;
    bool folding = true;
    // The comparator must accept a string_view directly, because the lookups pass one without
    // building a std::string.
    std::map<std::string, MimeCodecFactory, LessNoCaseAscii> codecs;
    std::map<std::string, MimeFieldCoderFactory, LessNoCaseAscii> fieldCoders;
};

template <class Map, class Factory>
void setEntry(Map& map, std::string_view name, Factory factory)
{
    // The old entry is erased first because emplace leaves an existing key untouched. A null
    // factory therefore just unregisters the name.
    auto it = map.find(name);
    if (it != map.end())
        map.erase(it);
    if (factory != nullptr)
        map.emplace(std::string(name), factory);
}

void fillRegistries(Environment& env)
{
    setEntry(env.codecs, "quoted-printable", &CMimeCodeQP::create);
    setEntry(env.codecs, "base64", &CMimeCodeBase64::create);
    for (const char* name : {"Subject", "Comments", "Content-Description"})
        setEntry(env.fieldCoders, name, &CFieldCodeText::create);
    for (const char* name : {"From", "To", "Resent-To", "Cc", "Resent-Cc", "Bcc", "Resent-Bcc",
                             "Reply-To", "Resent-Reply-To"})
        setEntry(env.fieldCoders, name, &CFieldCodeAddress::create);
    for (const char* name : {"Content-Type", "Content-Disposition"})
        setEntry(env.fieldCoders, name, &CFieldCodeParameter::create);
}

// Built on first use, so no other static's initialisation can see empty registries.
Environment& environment()
{
    // Initialisation of a local static runs once, even when several threads arrive together.
    static Environment env = [] {
        Environment e;
        fillRegistries(e);
        return e;
    }();
    return env;
}

std::unique_ptr<CMimeCodeBase> identityCodec()
{
    return std::make_unique<CMimeCodeBase>();
}

} // namespace

const std::string& CMimeEnvironment::getDefaultCharset()
{
    // The reference is to the live setting, so a later setDefaultCharset changes what the holder
    // sees.
    return environment().defaultCharset;
}

void CMimeEnvironment::setDefaultCharset(std::string charset)
{
    environment().defaultCharset = std::move(charset);
}

bool CMimeEnvironment::isAutoFolding()
{
    return environment().folding;
}

void CMimeEnvironment::setAutoFolding(bool on)
{
    environment().folding = on;
}

void CMimeEnvironment::registerCoder(std::string_view encodingName, MimeCodecFactory factory)
{
    setEntry(environment().codecs, encodingName, factory);
}

void CMimeEnvironment::registerFieldCoder(std::string_view fieldName, MimeFieldCoderFactory factory)
{
    setEntry(environment().fieldCoders, fieldName, factory);
}

std::unique_ptr<CMimeCodeBase> CMimeEnvironment::createCoder(std::string_view encodingName)
{
    const Environment& env = environment();
    // An empty name is treated as "7bit", so a coder registered under that name serves both.
    const auto it = env.codecs.find(encodingName.empty() ? std::string_view("7bit") : encodingName);
    std::unique_ptr<CMimeCodeBase> codec = it != env.codecs.end() ? it->second() : nullptr;
    // A factory that returns null is handled like a missing entry, so callers get a codec either
    // way.
    return codec ? std::move(codec) : identityCodec();
}

std::unique_ptr<CFieldCodeBase> CMimeEnvironment::createFieldCoder(std::string_view fieldName)
{
    const Environment& env = environment();
    const auto it = env.fieldCoders.find(fieldName);
    std::unique_ptr<CFieldCodeBase> coder = it != env.fieldCoders.end() ? it->second() : nullptr;
    return coder ? std::move(coder) : CFieldCodeBase::create();
}

void registerMimeCoders()
{
    // Puts the built-in factories back over any replacements; entries under other names stay.
    fillRegistries(environment());
}

void configureMimeEnvironment()
{
    // Folding starts out on, so it stays on until this call.
    CMimeEnvironment::setAutoFolding(false);
    // Removing both names sends them to the identity codec.
    CMimeEnvironment::registerCoder("7bit", nullptr);
    CMimeEnvironment::registerCoder("8bit", nullptr);
}
