#include "LoaderArguments.h"

#include <algorithm>
#include <array>

namespace VlDriver {

namespace {

constexpr std::array<std::string_view, 3> FlagOptions = {"--list", "--verify", "--inhibit-cache"};
constexpr std::array<std::string_view, 4> PrintOptions = {"--help", "--version", "--list-tunables",
                                                          "--list-diagnostics"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& options, const std::string& argument) {
    return std::find(options.begin(), options.end(), argument) != options.end();
}

}  // namespace

std::vector<std::string> splitList(std::string_view list, std::string_view separators) {
    std::vector<std::string> items;
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t start = list.find_first_not_of(separators, at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(list.find_first_of(separators, start), list.size());
        items.emplace_back(list.substr(start, end - start));
        at = end;
    }
    return items;
}

// The folders of a library path: an empty entry is the working folder, as for the loader.
std::vector<std::string> libraryFolders(std::string_view value) {
    std::vector<std::string> folders;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = std::min(value.find_first_of(":;", at), value.size());
        const std::string_view folder = value.substr(at, end - at);
        folders.emplace_back(folder.empty() ? std::string_view(".") : folder);
        if (end == value.size()) break;
        at = end + 1;
    }
    return folders;
}

LoaderArguments LoaderArguments::parse(const std::vector<std::string>& argv) {
    LoaderArguments parsed;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& argument = argv[i];
        if (among(FlagOptions, argument)) continue;
        if (among(PrintOptions, argument)) return parsed;
        const bool valued = argument == "--library-path" || argument == "--inhibit-rpath" || argument == "--audit" ||
                            argument == "--preload" || argument == "--argv0" || argument == "--glibc-hwcaps-prepend" ||
                            argument == "--glibc-hwcaps-mask";
        if (valued) {
            // An option without its value: the loader refuses the command.
            if (i + 1 == argv.size()) return parsed;
            const std::string& value = argv[++i];
            if (argument == "--preload") {
                for (auto& name : splitList(value, ": ")) parsed.preload.push_back(std::move(name));
            } else if (argument == "--audit") {
                for (auto& name : splitList(value, ":")) parsed.audit.push_back(std::move(name));
            } else if (argument == "--library-path") {
                parsed.libraryPath = libraryFolders(value);
            } else if (argument == "--glibc-hwcaps-prepend") {
                for (auto& name : splitList(value, ":")) parsed.hwcapsPrepend.push_back(std::move(name));
            }
            continue;
        }
        if (argument.rfind("--", 0) == 0) {
            // Not an option of this loader: it may be one of a newer one, with or without a value.
            for (std::size_t next = i + 1; next < argv.size() && next <= i + 2; ++next) parsed.programs.push_back(argv[next]);
            return parsed;
        }
        parsed.programs.push_back(argument);
        return parsed;
    }
    return parsed;
}

}  // namespace VlDriver
