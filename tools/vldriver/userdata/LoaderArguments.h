#pragma once
// What a direct start of the dynamic loader (`ld.so [OPTION]... PROGRAM [ARGUMENT]...`) will
// load, read from its arguments as glibc's loader reads them: its options come first, each
// value in the argument after its name (`--preload LIST`, never `--preload=LIST`), and the
// first argument that is not an option is the program. The loader refuses an option it does
// not know; a newer loader might know it and take a value, so the two arguments after one
// both count as the program. The options that only print (--help, --version, --list-tunables,
// --list-diagnostics) run no program.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VlDriver {

struct LoaderArguments {
    // The program (empty when none is run); two candidates after an option not known here.
    std::vector<std::string> programs;
    std::vector<std::string> preload;  // --preload: colons or spaces between names
    std::vector<std::string> audit;    // --audit: colons
    // --library-path, which takes the place of LD_LIBRARY_PATH.
    std::optional<std::vector<std::string>> libraryPath;
    std::vector<std::string> hwcapsPrepend;  // --glibc-hwcaps-prepend: subfolders searched first

    // `argv` as the exec passes it, argv[0] being the loader's own name.
    static LoaderArguments parse(const std::vector<std::string>& argv);
};

// The non-empty items of `list` between any of `separators`.
std::vector<std::string> splitList(std::string_view list, std::string_view separators);

// The folders of a library path (colons or semicolons between them); an empty entry is the
// working folder, as the loader takes it.
std::vector<std::string> libraryFolders(std::string_view value);

}  // namespace VlDriver
