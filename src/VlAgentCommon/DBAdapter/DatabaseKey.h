#pragma once
// The key every database file of the agent is opened with. It is a machine secret kept in a
// root-only registry key, made of 32 random bytes (as 64 hexadecimal digits) by the first
// program that needs it; the service and the scanner read the same value. The key is never
// logged and never goes through a statement text.
//
// A missing key is made anew only while no database it would have to read exists: once the
// agent's databases have content, only the key they were made with can read them, and a new
// key would make the store move them aside for good.
#include <filesystem>
#include <string>

namespace VL::DBAdapter {

inline constexpr const wchar_t* kDatabaseKeyRegistryKey = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent\\Database";
inline constexpr const wchar_t* kDatabaseKeyValueName = L"DatabaseKey";
// The agent's database files, side by side in its data folder.
inline constexpr const char* kAgentDatabaseFiles[] = {"VlAgentMain.db", "Siftwell.db", "VlAgentMonitor.db"};

struct DatabaseKey {
    enum class Status {
        Ok,        // `passphrase` holds the key
        Unusable,  // the stored value is damaged, of another type or unreadable, or none could be made
        Withheld,  // the value is missing while databases made with it exist: no new key
    };
    Status status = Status::Unusable;
    std::string passphrase;
};

// The key for opening `databaseFile`: the stored one, kept in memory after its first good
// read (per registry folder). When the value is missing, a new key is made only when neither
// that file nor the agent's databases beside it (each with its "-wal") exist with content; a
// zero-length database file counts as absent, with a WARN each, and so does a folder or a
// device in a database's place (it holds no database); a link counts as content. Withheld logs one ERROR that
// names the key, the files and what to do. A damaged, malformed, unreadable or non-REG_SZ
// value is never replaced.
DatabaseKey obtainDatabaseKey(const std::filesystem::path& databaseFile);

}  // namespace VL::DBAdapter
