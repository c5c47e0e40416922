#pragma once
// The registry on Linux: a folder tree under Locations::registryDir().
//
// A key is a folder; its path parts are lower-cased (key names ignore case), so
// "HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\Velmora Agent" is
//   <registryDir>/hkey_local_machine/software/corvane/velmora agent/
// Leading and trailing "\" are ignored. The short hive names HKLM, HKCU, HKCR and HKU stand for
// HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT and HKEY_USERS. A key whose parts
// are empty (inside the path), ".", "..", contain "/" or a zero character, or start with
// "values.json" (our own files) is refused with Result::InvalidName: no name escapes the tree.
//
// A key's values live in one file values.json in its folder:
//   {"Name": {"type": "REG_SZ", "data": "text"}, "Flag": {"type": "REG_DWORD", "data": 3}}
// REG_SZ / REG_EXPAND_SZ: text; REG_MULTI_SZ: list of texts; REG_DWORD / REG_QWORD: numbers;
// REG_BINARY: lower-case hex text. Value names ignore case on lookup and keep the case they
// were first written with (a later write under another case keeps the stored spelling, as
// Windows does).
//
// What is kept from Windows: reads hand out the type and the raw bytes Windows would
// (strings UTF-16LE with terminator, DWORD 4 bytes little-endian, QWORD 8, MULTI_SZ each string
// terminated plus a final terminator), so callers can apply buffer-size rules. What is not:
// security descriptors (a key is Normal, folder 0755 / file 0644, or RootOnly, 0700 / 0600,
// i.e. readable by its owner only); subkey names are listed lower-cased; a string value holds
// text only (bytes after the first zero character are not kept); deleteKey removes the whole
// tree below the key; case folding covers ASCII, Latin-1, Greek and Cyrillic letters only.
//
// Writers take an advisory lock (flock on values.json.lock in the key folder), read, modify and
// replace the file atomically (temporary file, fsync, rename), so several processes may write
// one key at once. Readers take no lock. A values.json that cannot be parsed reads as
// Result::Damaged (never as a key without values); a writer keeps one copy of each damaged
// content (values.json.corrupt.<hash of the bytes>, always 0600) before replacing the file. An entry of a readable file that is
// malformed reads as Damaged, is left out of listValueNames and is kept by writers. A file
// above 16 MiB is not read (Result::Failed) and writers leave it alone. values.json, its
// temporary file and the lock are never opened through a link and must be regular files
// (anything else is Result::Failed and left as it is).
// This layer does not log.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace VL::Platform::Registry {

enum class ValueType : std::uint32_t {
    String = 1,        // REG_SZ
    ExpandString = 2,  // REG_EXPAND_SZ
    Binary = 3,        // REG_BINARY
    Dword = 4,         // REG_DWORD
    MultiString = 7,   // REG_MULTI_SZ
    Qword = 11,        // REG_QWORD
};

// "REG_SZ" ... for a type; nullptr for none. typeFromName: the reverse, exact upper case.
const char* typeName(ValueType type);
std::optional<ValueType> typeFromName(const std::string& name);

struct Value {
    ValueType type = ValueType::Binary;
    std::vector<std::uint8_t> data;  // the raw bytes as Windows holds them

    static Value string(const std::wstring& text);
    static Value expandString(const std::wstring& text);
    static Value dword(std::uint32_t number);
    static Value qword(std::uint64_t number);
    static Value binary(std::vector<std::uint8_t> bytes);
    static Value multiString(const std::vector<std::wstring>& texts);

    // REG_SZ / REG_EXPAND_SZ data as UTF-16 up to the first zero; nullopt for other types.
    std::optional<std::wstring> asString() const;
    // REG_DWORD of 4 bytes / REG_QWORD of 8 bytes; nullopt otherwise.
    std::optional<std::uint32_t> asDword() const;
    std::optional<std::uint64_t> asQword() const;
    // REG_MULTI_SZ: the strings up to the empty one (or the end); nullopt for other types.
    std::optional<std::vector<std::wstring>> asMultiString() const;

    bool operator==(const Value&) const = default;
};

// Why a call failed. Every call takes an optional out parameter; it is always set when given.
enum class Result {
    Ok,
    NotFound,      // key or value missing
    AccessDenied,  // the folder or file may not be read / written by this process
    InvalidName,   // key or value name refused (see above)
    InvalidData,   // a Value whose bytes do not fit its type (e.g. a DWORD of 3 bytes, or a
                   // REG_MULTI_SZ with an empty string, which would end the list early)
    Failed,        // any other system error
    Damaged,       // values.json cannot be parsed, or the value's stored entry does not decode
    TooLarge,      // the write would make values.json pass the 16 MiB that readers accept
};

enum class KeyAccess { Normal, RootOnly };

// Creates the key and missing parents (parents always Normal). An existing key asked for
// RootOnly is narrowed to RootOnly; a RootOnly key is never widened. True when the key exists
// afterwards with at least the asked protection.
bool createKey(const std::wstring& key, KeyAccess access = KeyAccess::Normal,
               Result* result = nullptr);
bool keyExists(const std::wstring& key, Result* result = nullptr);
std::optional<Value> readValue(const std::wstring& key, const std::wstring& name,
                               Result* result = nullptr);
// Creates a missing key as Normal. Value names may not contain a zero character. TooLarge
// (and the file unchanged) when values.json would pass 16 MiB.
bool writeValue(const std::wstring& key, const std::wstring& name, const Value& value,
                Result* result = nullptr);
// NotFound when the key or the value is missing.
bool deleteValue(const std::wstring& key, const std::wstring& name, Result* result = nullptr);
// Removes the key with everything below it; a hive (a one-part key) is refused (InvalidName).
bool deleteKey(const std::wstring& key, Result* result = nullptr);
// Names in file order, as written; Damaged (and no names) when values.json cannot be parsed.
std::vector<std::wstring> listValueNames(const std::wstring& key, Result* result = nullptr);
// Whether the key's values.json is damaged (cannot be parsed), and if so the copy of its bytes
// that a writer would keep, made now unless already there. For tools that tell a person where
// the damaged bytes went. Not damaged (or no such key / file): damaged false, copy empty.
struct DamagedValues {
    bool damaged = false;
    std::filesystem::path copy;           // empty when no copy could be made
    Result copyResult = Result::Ok;       // why not
};
DamagedValues keepDamagedValues(const std::wstring& key);

// Lower-cased subkey names, sorted.
std::vector<std::wstring> listSubkeys(const std::wstring& key, Result* result = nullptr);

// Change notification on one existing key (its values and its direct subkeys), by inotify.
// fd() can be polled for readability; then consume() tells whether a change happened.
class KeyWatch {
public:
    enum class Event { Changed, Timeout, Deleted, Failed };

    explicit KeyWatch(const std::wstring& key);
    ~KeyWatch();
    KeyWatch(const KeyWatch&) = delete;
    KeyWatch& operator=(const KeyWatch&) = delete;

    // False when the key is missing or inotify could not be set up.
    bool valid() const { return _fd >= 0; }
    int fd() const { return _fd; }

    // Waits up to `timeout` for a change (also returns at once for changes not yet consumed).
    Event wait(std::chrono::milliseconds timeout);
    // Reads what is pending without blocking: Changed, Deleted (key folder gone; the watch
    // is dead afterwards), or Timeout when nothing relevant was pending.
    Event consume();

private:
    int _fd = -1;
    int _wd = -1;
};

}  // namespace VL::Platform::Registry
