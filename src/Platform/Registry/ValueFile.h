#pragma once
// values.json of one key: loading (tolerant of damage), entry codec, atomic replacement.
#include "Platform/Registry/Registry.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace VL::Platform::Registry::Detail {

using Json = nlohmann::ordered_json;

// Far above anything the agent stores; a bigger file is left alone (reads fail, writes that
// would make one are refused).
inline constexpr std::size_t kMaxValuesFileSize = 16 * 1024 * 1024;

struct LoadedValues {
    enum class State { Ok, Missing, Corrupt, AccessDenied, Failed } state = State::Missing;
    Json values = Json::object();
    std::string raw;  // the file's bytes when Corrupt
};

LoadedValues loadValues(const std::filesystem::path& folder);

// The stored entry as a Value; nullopt for a malformed entry.
std::optional<Value> decodeEntry(const Json& entry);
// The entry for a Value; nullopt when the bytes do not fit the type.
std::optional<Json> encodeEntry(const Value& value);

// Iterator to the entry whose name matches ignoring case, or values.end().
Json::iterator findEntry(Json& values, const std::wstring& name);

// 0600 for a key whose folder is owner-only, else 0644.
unsigned fileModeFor(const std::filesystem::path& folder);

// Writes `content` to `target` by temporary file, fsync, rename (and fsync of the folder).
Result replaceFile(const std::filesystem::path& folder, const std::string& target,
                   const std::string& content, unsigned mode);
// Keeps the bytes of a damaged values.json beside it, once per content: the copy's name
// carries a hash of the bytes (values.json.corrupt.<16 hex digits>), and a copy already there
// with the same bytes is kept as it is. Always 0600: the bytes may be a root-only key's secrets.
Result keepCorruptCopy(const std::filesystem::path& folder, const std::string& raw,
                       std::filesystem::path& copy);

Result resultOfErrno(int error);
// fstat says a regular file.
bool isRegularFile(int fd);

}  // namespace VL::Platform::Registry::Detail
