// vlreg: reads and writes the agent's registry from the command line.
#include "Platform/Registry/Registry.h"
#include "Platform/Text/Hex.h"
#include "Platform/Text/Utf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace Reg = VL::Platform::Registry;
using VL::Platform::Text::fromHex;
using VL::Platform::Text::fromUtf8;
using VL::Platform::Text::toHex;
using VL::Platform::Text::toUtf8;

namespace {

// The exit statuses, as the help text lists them. kUsage is returned both for a UsageError and,
// through failure(), for a name or data that the registry itself refuses.
constexpr int kOk = 0;
constexpr int kMissing = 1;
constexpr int kUsage = 2;
constexpr int kFailed = 3;

const char* kHelp =
    "usage: vlreg get KEY NAME\n"
    "       vlreg set [--root-only] KEY NAME TYPE DATA...\n"
    "       vlreg del KEY NAME\n"
    "       vlreg delkey KEY\n"
    "       vlreg list KEY\n"
    "\n"
    "KEY is written as on Windows, e.g. \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent\"\n"
    "(HKLM, HKCU, HKCR, HKU abbreviate the hives); NAME \"\" is the key's default value.\n"
    "TYPE and DATA:\n"
    "  REG_SZ, REG_EXPAND_SZ  one text\n"
    "  REG_MULTI_SZ           several texts, one per argument; a single argument is split at \";\"\n"
    "                         (a single empty argument is an empty list; no text may be\n"
    "                         empty, since an empty text ends the list)\n"
    "  REG_DWORD, REG_QWORD   a number, decimal or 0x hexadecimal\n"
    "  REG_BINARY             hexadecimal bytes, e.g. 00ab7f (may be empty)\n"
    "--root-only creates a missing key readable by its owner only (folder 0700, file 0600)\n"
    "and narrows an existing one.\n"
    "\n"
    "get prints the data as text: numbers in decimal, lists one text per line, binary in hex.\n"
    "list prints one line per value, NAME<TAB>TYPE<TAB>DATA (lists joined with \";\"), then one\n"
    "line per subkey, its lower-cased name followed by \"\\\".\n"
    "\n"
    "A damaged values.json is told on standard error with the place of the copy of its bytes\n"
    "(values.json.corrupt.* beside it); get and list then fail, set and del replace the file.\n"
    "\n"
    "Exit status: 0 success, 1 key or value missing, 2 bad command line, 3 other failure\n"
    "(for example access denied, or a damaged values.json).\n";

// Thrown by the helpers and by run() for a bad command line; main turns it into one line on
// standard error and kUsage. It does not derive from std::exception, so only a handler for this
// very type catches it.
struct UsageError {
    std::string message;
};

// Arguments bound for the registry pass through here, so that malformed UTF-8 is refused instead
// of being stored in some altered form.
std::wstring wide(const std::string& arg) {
    bool valid = true;
    std::wstring text = fromUtf8(arg, &valid);
    if (!valid) throw UsageError{"argument is not valid UTF-8: " + arg};
    return text;
}

// Gives nullopt for an empty text, a sign, trailing characters or a number above max. "0x1F" is
// 31, and "010" is 10, since only base 10 and base 16 are used and a leading zero does not mean
// octal. A bare "0x" is too short to count as hexadecimal, is read as decimal, stops at the "x"
// and is refused.
std::optional<std::uint64_t> parseNumber(const std::string& text, std::uint64_t max) {
    // strtoull would take these itself: it skips leading blanks and turns "-1" into the largest
    // 64-bit number without reporting an error.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = text.c_str() + (hex ? 2 : 0);
    // The same test again behind the prefix, for texts such as "0x-1".
    if (*digits == '\0' || *digits == ' ' || *digits == '-' || *digits == '+') return std::nullopt;
    // strtoull sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || n > max) return std::nullopt;
    return n;
}

// Builds the value from the TYPE word and the DATA arguments without touching the registry, so
// everything it refuses is refused before anything is changed.
Reg::Value parseValue(const std::string& typeText, const std::vector<std::string>& data) {
    auto type = Reg::typeFromName(typeText);
    if (!type) throw UsageError{"unknown type: " + typeText};
    if (data.empty()) throw UsageError{"no data given"};
    // Only a list may take several arguments. For the other types a second one usually means a
    // text with spaces that was not quoted, and it is refused instead of dropped.
    if (*type != Reg::ValueType::MultiString && data.size() != 1) throw UsageError{"too many data arguments"};
    switch (*type) {
        case Reg::ValueType::String: return Reg::Value::string(wide(data[0]));
        case Reg::ValueType::ExpandString: return Reg::Value::expandString(wide(data[0]));
        case Reg::ValueType::MultiString: {
            std::vector<std::wstring> texts;
            // Several arguments are taken as they stand, so ";" may be part of a text; only a
            // single argument is split. A single empty argument enters neither branch and leaves
            // the list empty.
            if (data.size() > 1) {
                for (const auto& d : data) texts.push_back(wide(d));
            } else if (!data[0].empty()) {
                std::wstring all = wide(data[0]);
                std::size_t start = 0;
                // For "a;b" the first round finds the separator at 1, stores "a" and moves start
                // to 2; the second finds none, stores the rest "b" and ends. For "a;" the rest is
                // an empty text, which the check below refuses.
                for (;;) {
                    std::size_t semi = all.find(L';', start);
                    texts.push_back(all.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start));
                    if (semi == std::wstring::npos) break;
                    start = semi + 1;
                }
            }
            // Stands behind both branches, so it covers an empty argument among several as well as
            // ";;" or a ";" at either end of a single one.
            for (const auto& text : texts) {
                if (text.empty()) throw UsageError{"REG_MULTI_SZ cannot hold an empty text (it would end the list)"};
            }
            return Reg::Value::multiString(texts);
        }
        case Reg::ValueType::Dword: {
            // The limit makes the narrowing below lossless: 4294967295 passes and 4294967296 is
            // refused.
            auto n = parseNumber(data[0], 0xFFFFFFFFu);
            if (!n) throw UsageError{"not a 32-bit number: " + data[0]};
            return Reg::Value::dword(static_cast<std::uint32_t>(*n));
        }
        case Reg::ValueType::Qword: {
            // With this limit the comparison in parseNumber cannot fail; a number beyond 64 bits
            // is caught through errno instead.
            auto n = parseNumber(data[0], UINT64_MAX);
            if (!n) throw UsageError{"not a 64-bit number: " + data[0]};
            return Reg::Value::qword(*n);
        }
        case Reg::ValueType::Binary: {
            auto bytes = fromHex(data[0]);
            if (!bytes) throw UsageError{"not hexadecimal bytes: " + data[0]};
            return Reg::Value::binary(std::move(*bytes));
        }
    }
    // Reached only by a type that has a name but no case above.
    throw UsageError{"unknown type: " + typeText};
}

// Gives the data as text for get and list. The separator matters only for lists and is put between
// the texts, not after the last: {"a", "b"} becomes "a;b" for list and two lines for get. A text
// or number that cannot be read from the data comes out as an empty text or 0.
std::string describe(const Reg::Value& v, const char* listSeparator) {
    switch (v.type) {
        case Reg::ValueType::String:
        case Reg::ValueType::ExpandString: return toUtf8(v.asString().value_or(L""));
        case Reg::ValueType::MultiString: {
            std::string out;
            const auto texts = v.asMultiString();
            for (std::size_t i = 0; i < texts->size(); ++i) {
                if (i) out += listSeparator;
                out += toUtf8((*texts)[i]);
            }
            return out;
        }
        case Reg::ValueType::Dword: return std::to_string(v.asDword().value_or(0));
        case Reg::ValueType::Qword: return std::to_string(v.asQword().value_or(0));
        case Reg::ValueType::Binary: return toHex(v.data);
    }
    // A type without a case above is shown as its raw bytes in hex.
    return toHex(v.data);
}

// Shared by failure() and tellDamage(), so a result reads the same wherever it is reported.
const char* reasonOf(Reg::Result r) {
    switch (r) {
        case Reg::Result::NotFound: return "not found";
        case Reg::Result::AccessDenied: return "access denied";
        case Reg::Result::InvalidName: return "invalid name";
        case Reg::Result::InvalidData: return "invalid data";
        case Reg::Result::TooLarge: return "too large (the key's values.json would pass 16 MiB)";
        case Reg::Result::Damaged: return "damaged (values.json or the value's entry cannot be read)";
        default: return "failed";
    }
}

// Prints the reason and returns the exit status for run() to pass on. A missing key or value gives
// 1 and a name or data the registry refuses gives 2; everything else, such as denied access or
// damage, gives 3.
int failure(Reg::Result r, const std::string& what) {
    int code = kFailed;
    switch (r) {
        case Reg::Result::NotFound: code = kMissing; break;
        case Reg::Result::InvalidName:
        case Reg::Result::InvalidData: code = kUsage; break;
        default: break;
    }
    std::fprintf(stderr, "vlreg: %s: %s\n", what.c_str(), reasonOf(r));
    return code;
}

// A damaged values.json is told by every command on values, with where its bytes are kept
// (a writer goes on to replace the file).
void tellDamage(const std::wstring& key, const std::string& keyText, bool writing) {
    // This call also makes the copy of the damaged bytes, so a command that writes has to come
    // through here before its write replaces the file.
    const Reg::DamagedValues damage = Reg::keepDamagedValues(key);
    if (!damage.damaged) return;
    if (!damage.copy.empty()) {
        std::fprintf(stderr, "vlreg: %s: values.json is damaged; its bytes are kept in %s%s\n", keyText.c_str(),
                     damage.copy.c_str(), writing ? " (the file is replaced)" : "");
    } else {
        // Without a copy there is only the reason to tell; the command still goes on afterwards.
        std::fprintf(stderr, "vlreg: %s: values.json is damaged; no copy of it could be kept (%s)\n",
                     keyText.c_str(), reasonOf(damage.copyResult));
    }
}

// The count includes the command word itself: "get KEY NAME" is 3.
void expectArgs(const std::vector<std::string>& args, std::size_t count) {
    if (args.size() != count) throw UsageError{"wrong number of arguments for " + args[0]};
}

int run(std::vector<std::string> args) {
    if (args.empty()) throw UsageError{"no command given"};
    const std::string command = args[0];
    // Starts as a failure, so a call that returned without setting it would be reported as failed
    // and not as done.
    Reg::Result r = Reg::Result::Failed;
    if (command == "get") {
        expectArgs(args, 3);
        tellDamage(wide(args[1]), args[1], false);
        auto value = Reg::readValue(wide(args[1]), wide(args[2]), &r);
        if (!value) return failure(r, args[1] + " " + args[2]);
        std::printf("%s\n", describe(*value, "\n").c_str());
        return kOk;
    }
    if (command == "set") {
        bool rootOnly = false;
        std::vector<std::string> rest;
        // --root-only is recognised at any place up to a "--", even behind the data. After "--"
        // everything is taken literally: "set K N REG_SZ -- --root-only" stores the text
        // "--root-only". Only the first "--" is dropped.
        bool options = true;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (options && args[i] == "--root-only") {
                rootOnly = true;
            } else if (options && args[i] == "--") {
                options = false;
            } else {
                rest.push_back(args[i]);
            }
        }
        // Counted after the options are taken out, so they cannot stand in for a missing argument.
        if (rest.size() < 4) throw UsageError{"set needs KEY NAME TYPE DATA"};
        // Parsed ahead of every registry call, so a wrong type or number leaves the key as it was.
        Reg::Value value = parseValue(rest[2], std::vector<std::string>(rest.begin() + 3, rest.end()));
        std::wstring key = wide(rest[0]);
        tellDamage(key, rest[0], true);
        // The key is created or narrowed before the value is written, so the data goes into a key
        // that already has the tighter access. If this fails, nothing is written.
        if (rootOnly && !Reg::createKey(key, Reg::KeyAccess::RootOnly, &r)) return failure(r, rest[0]);
        if (!Reg::writeValue(key, wide(rest[1]), value, &r)) return failure(r, rest[0] + " " + rest[1]);
        return kOk;
    }
    if (command == "del") {
        expectArgs(args, 3);
        tellDamage(wide(args[1]), args[1], false);  // only replaced when the value was in it
        if (!Reg::deleteValue(wide(args[1]), wide(args[2]), &r)) return failure(r, args[1] + " " + args[2]);
        return kOk;
    }
    if (command == "delkey") {
        expectArgs(args, 2);
        if (!Reg::deleteKey(wide(args[1]), &r)) return failure(r, args[1]);
        return kOk;
    }
    if (command == "list") {
        expectArgs(args, 2);
        const std::wstring key = wide(args[1]);
        tellDamage(key, args[1], false);
        auto names = Reg::listValueNames(key, &r);
        // An empty list is a valid answer for a key without values, so only r tells it from a
        // failure.
        if (r != Reg::Result::Ok) return failure(r, args[1]);
        for (const auto& name : names) {
            auto value = Reg::readValue(key, name);
            if (!value) continue;  // removed meanwhile
            std::printf("%s\t%s\t%s\n", toUtf8(name).c_str(), Reg::typeName(value->type), describe(*value, ";").c_str());
        }
        // The values are already printed by now; if this call fails, the output is incomplete and
        // only the exit status and standard error say so.
        auto subkeys = Reg::listSubkeys(key, &r);
        if (r != Reg::Result::Ok) return failure(r, args[1]);
        for (const auto& sub : subkeys) std::printf("%s\\\n", toUtf8(sub).c_str());
        return kOk;
    }
    throw UsageError{"unknown command: " + command};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is recognised only as the sole argument; with anything behind it, it reaches run() and
    // is refused as an unknown command.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kHelp, stdout);
        return kOk;
    }
    try {
        return run(args);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "vlreg: %s (see vlreg --help)\n", e.message.c_str());
        return kUsage;
    }
}
