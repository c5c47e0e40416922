// What a held start names for the loader to load: a direct start's program and lists, the
// environment's LD_PRELOAD and LD_AUDIT, the folders a name without a slash is searched in, and
// the loader's tokens.
#include <gtest/gtest.h>

#include <algorithm>

#include "LoaderNames.h"
#include "LoaderArguments.h"

using namespace VlDriver;
using Strings = std::vector<std::string>;

// Each row is an argument list as a direct start of the loader would have it, with the loader's
// own name first. Parsing ends at the first argument that is neither an option nor an option's
// value, so the "--preload x" after "./denied" in the first row leaves the preload list empty.
TEST(LoaderArguments, OptionsAreSkippedAndTheFirstOtherArgumentIsTheProgram) {
    struct Case {
        const char* name;
        Strings argv;
        // A list, because an unknown option leaves it open which argument is the program:
        // "--new-option value ./denied x" gives both "value" and "./denied", but not "x". It is
        // empty where the loader would run nothing, as with "--help".
        Strings programs;
        Strings preload;
        Strings audit;
        // No value means the option was not given, which differs from a given list. An empty entry
        // in a given list becomes ".", so ":/x:" yields ".", "/x", ".".
        std::optional<Strings> libraryPath;
    };
    const std::vector<Case> cases = {
        {"plain", {"ld.so", "./denied", "--preload", "x"}, {"./denied"}, {}, {}, std::nullopt},
        {"flags", {"ld-linux-x86-64.so.2", "--list", "--verify", "--inhibit-cache", "/tmp/p", "a"}, {"/tmp/p"}, {}, {},
         std::nullopt},
        {"every valued option",
         {"ld.so", "--library-path", "/a:/b;c", "--inhibit-rpath", "x.so", "--audit", "au1.so:au2.so", "--preload",
          "p1.so p2.so:p3.so", "--argv0", "name", "--glibc-hwcaps-prepend", "v9", "--glibc-hwcaps-mask", "v2",
          "prog", "--preload", "ignored"},
         {"prog"},
         {"p1.so", "p2.so", "p3.so"},
         {"au1.so", "au2.so"},
         Strings{"/a", "/b", "c"}},
        // Values are whole arguments: one that looks like an option is still a value.
        {"a value that looks like an option", {"ld.so", "--argv0", "--list", "real"}, {"real"}, {}, {}, std::nullopt},
        {"lists may repeat", {"ld.so", "--preload", "a.so", "--preload", "b.so", "p"}, {"p"}, {"a.so", "b.so"}, {},
         std::nullopt},
        {"an empty library path entry is the working folder", {"ld.so", "--library-path", ":/x:", "p"}, {"p"},
         {}, {}, Strings{".", "/x", "."}},
        {"no program", {"ld.so"}, {}, {}, {}, std::nullopt},
        {"only options", {"ld.so", "--list", "--preload", "a.so"}, {}, {"a.so"}, {}, std::nullopt},
        {"a value missing", {"ld.so", "--preload"}, {}, {}, {}, std::nullopt},
        {"options that only print", {"ld.so", "--help", "./denied"}, {}, {}, {}, std::nullopt},
        {"--version", {"ld.so", "--version", "./denied"}, {}, {}, {}, std::nullopt},
        {"--list-tunables", {"ld.so", "--list-tunables", "./denied"}, {}, {}, {}, std::nullopt},
        // An option of a newer loader may take a value: both arguments after it may be the program.
        {"an option not known here", {"ld.so", "--new-option", "value", "./denied", "x"}, {"value", "./denied"}, {},
         {}, std::nullopt},
        {"one not known at the end", {"ld.so", "--new-option", "./denied"}, {"./denied"}, {}, {}, std::nullopt},
        {"the program's own options are its own", {"ld.so", "/bin/ls", "--preload", "x.so"}, {"/bin/ls"}, {}, {},
         std::nullopt},
        {"a single dash is no option", {"ld.so", "-", "x"}, {"-"}, {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Puts the row's name into a failure's message. The checks are EXPECT, so one wrong row
        // does not keep the later ones from running.
        SCOPED_TRACE(c.name);
        const LoaderArguments parsed = LoaderArguments::parse(c.argv);
        EXPECT_EQ(parsed.programs, c.programs);
        EXPECT_EQ(parsed.preload, c.preload);
        EXPECT_EQ(parsed.audit, c.audit);
        EXPECT_EQ(parsed.libraryPath, c.libraryPath);
    }
    // The table has no column for this list, so it is checked apart: "a:b" is split at the colon
    // into two subfolder names.
    EXPECT_EQ(LoaderArguments::parse({"ld.so", "--glibc-hwcaps-prepend", "a:b", "p"}).hwcapsPrepend, (Strings{"a", "b"}));
}

TEST(LoaderNames, TheEnvironmentAndTheLoadersListsNameTheObjects) {
    using Kind = LoaderNames::Kind;
    struct Case {
        const char* name;
        Strings environment;
        // Without a value the start is an ordinary one, and the names come from the environment
        // alone.
        std::optional<Strings> loaderArgv;  // a direct start of the loader
        // Compared in order as well as in content: the program, then the loader's own preload and
        // audit lists, then what the environment names.
        std::vector<std::pair<Kind, std::string>> names;
        // Split at colons and semicolons, an empty entry standing for the working folder:
        // "/u:;rel" gives "/u", ".", "rel".
        Strings libraryPath;
    };
    const std::vector<Case> cases = {
        {"nothing", {"PATH=/bin", "HOME=/root"}, std::nullopt, {}, {}},
        {"preload between spaces and colons", {"LD_PRELOAD= a.so  /x/b.so:c.so: "}, std::nullopt,
         {{Kind::Preload, "a.so"}, {Kind::Preload, "/x/b.so"}, {Kind::Preload, "c.so"}}, {}},
        // LD_AUDIT is split at colons only: a space belongs to the name.
        {"audit between colons", {"LD_AUDIT=/a b.so::c.so"}, std::nullopt,
         {{Kind::Audit, "/a b.so"}, {Kind::Audit, "c.so"}}, {}},
        {"names are whole", {"LD_PRELOADED=x.so", "XLD_PRELOAD=y.so", "LD_PRELOAD", "LD_AUDIT="}, std::nullopt, {}, {}},
        {"every entry of a name counts", {"LD_PRELOAD=one.so", "LD_PRELOAD=two.so"}, std::nullopt,
         {{Kind::Preload, "one.so"}, {Kind::Preload, "two.so"}}, {}},
        {"the library path", {"LD_LIBRARY_PATH=/u:;rel"}, std::nullopt, {}, {"/u", ".", "rel"}},
        {"a direct start: its program and lists first", {"LD_PRELOAD=env.so", "LD_LIBRARY_PATH=/env"},
         Strings{"ld.so", "--preload", "arg.so", "--audit", "au.so", "./prog"},
         {{Kind::Program, "./prog"}, {Kind::Preload, "arg.so"}, {Kind::Audit, "au.so"}, {Kind::Preload, "env.so"}},
         {"/env"}},
        {"--library-path replaces LD_LIBRARY_PATH", {"LD_LIBRARY_PATH=/env"},
         Strings{"ld.so", "--library-path", "/given", "p"}, {{Kind::Program, "p"}}, {"/given"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the condition because its address is handed to LoaderNames::of below,
        // so it has to live at least until that call returns.
        std::optional<LoaderArguments> loader;
        if (c.loaderArgv) loader = LoaderArguments::parse(*c.loaderArgv);
        const LoaderNames loads = LoaderNames::of(c.environment, loader ? &*loader : nullptr);
        std::vector<std::pair<Kind, std::string>> names;
        // Copied into pairs so that the whole list, order and repeats included, can be compared
        // with the row's in one check.
        for (const auto& n : loads.names) names.emplace_back(n.kind, n.name);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(loads.libraryPath, c.libraryPath);
        EXPECT_FALSE(loads.tooMany);
    }
}

TEST(LoaderNames, ABoundOnNamesRefusesAndNamesTooLongAreLeftOut) {
    std::string many = "LD_PRELOAD=";
    // Every name ends with a space, the last one too. That trailing space must not count as one
    // more name, and it lets the next case append a name of its own.
    for (std::size_t i = 0; i < LoaderNames::MaxNames; ++i) many += "lib" + std::to_string(i) + ".so ";
    const LoaderNames full = LoaderNames::of({many}, nullptr);
    EXPECT_FALSE(full.tooMany) << "exactly the bound";
    EXPECT_EQ(full.names.size(), LoaderNames::MaxNames);
    // One name past the bound. The flag is what a caller has to look at here; which names are kept
    // in that case is not pinned down.
    const LoaderNames over = LoaderNames::of({many + "one-more.so"}, nullptr);
    EXPECT_TRUE(over.tooMany);

    // The slash in front of MaxNameLength letters makes the name one character too long. It is
    // dropped alone, and the name after it is still found.
    const LoaderNames longName = LoaderNames::of({"LD_PRELOAD=/" + std::string(LoaderNames::MaxNameLength, 'x') + " ok.so"}, nullptr);
    // An ASSERT, since the next line reads the first element.
    ASSERT_EQ(longName.names.size(), 1u) << "no loader opens a path past PATH_MAX";
    EXPECT_EQ(longName.names[0].name, "ok.so");
}

TEST(LoaderNames, NamesWithoutASlashAreSearchedInTheLibraryPathThenTheSystemsFoldersHwcapsFirst) {
    std::optional<LoaderArguments> loader = LoaderArguments::parse({"ld.so", "--glibc-hwcaps-prepend", "mine", "p"});
    const LoaderNames loads = LoaderNames::of({"LD_LIBRARY_PATH=/user/lib"}, &*loader);
    const Strings folders = loads.searchFolders();
    // Must stop the test when it fails: front() on an empty vector is undefined.
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.front(), "/user/lib/glibc-hwcaps/mine") << "a prepended subfolder is looked into first";
    // Gives a folder's index, or the list's size when it is not there. A missing folder therefore
    // looks like one that comes last, which the checks below have to allow for.
    const auto at = [&](const std::string& folder) {
        return std::find(folders.begin(), folders.end(), folder) - folders.begin();
    };
    const auto user = at("/user/lib");
    ASSERT_LT(user, static_cast<long>(folders.size()));
    for (const auto& system : systemLibraryFolders()) {
        SCOPED_TRACE(system);
        const auto position = at(system);
        // Presence is checked before order: a missing folder would have the size as its position,
        // which is greater than `user`, and the next check would pass wrongly.
        ASSERT_LT(position, static_cast<long>(folders.size()));
        EXPECT_GT(position, user) << "the library path comes before the system's folders";
    }
#if defined(__x86_64__)
    // No presence check is needed in this direction: a missing folder's position is the list's
    // size, which is never less than `user`.
    EXPECT_LT(at("/user/lib/glibc-hwcaps/x86-64-v3"), user);
    EXPECT_LT(at("/user/lib/tls"), user);
#endif
}

TEST(LoaderNames, TheLoadersTokensExpandToEveryPathTheyMayStandFor) {
    struct Case {
        const char* name;
        std::string text;
        Strings expected;  // each must be among the expansions
        // Zero means the number is not checked, as for the platform row, where just the one
        // expected path is required.
        std::size_t count;  // how many there are
    };
#if defined(__x86_64__)
    const std::string lib = "lib/x86_64-linux-gnu", platform = "x86_64";
#else
    const std::string lib = "lib/aarch64-linux-gnu", platform = "aarch64";
#endif
    // The counts multiply per token: $ORIGIN has one meaning and $LIB three here, so
    // "$ORIGIN/$LIB/x.so" gives 1 x 3 = 3 paths.
    const std::vector<Case> cases = {
        {"none", "/usr/lib/x.so", {"/usr/lib/x.so"}, 1},
        {"$ORIGIN", "$ORIGIN/../x.so", {"/opt/app/bin/../x.so"}, 1},
        {"${ORIGIN}", "${ORIGIN}/x.so", {"/opt/app/bin/x.so"}, 1},
        {"$LIB", "/usr/$LIB/x.so", {"/usr/" + lib + "/x.so", "/usr/lib64/x.so", "/usr/lib/x.so"}, 3},
        {"$PLATFORM", "/p/${PLATFORM}/x.so", {"/p/" + platform + "/x.so"}, 0},
        {"two tokens", "$ORIGIN/$LIB/x.so", {"/opt/app/bin/" + lib + "/x.so", "/opt/app/bin/lib/x.so"}, 3},
        // Not a token: a name that only begins like one, a lone dollar, an unclosed brace.
        {"not tokens", "/a/$LIBX/$/${LIB/$HOME", {"/a/$LIBX/$/${LIB/$HOME"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the folder that $ORIGIN stands for.
        const Strings expanded = expandLoaderTokens(c.text, "/opt/app/bin");
        for (const auto& path : c.expected) {
            // Looked up by value, so the order of the expansions is left free.
            EXPECT_NE(std::find(expanded.begin(), expanded.end(), path), expanded.end()) << path;
        }
        if (c.count != 0) {
            EXPECT_EQ(expanded.size(), c.count);
        }
    }
    // Many tokens stay bounded.
    std::string many;
    // With three meanings for each $LIB, twenty of them would make 3^20, about 3.5 billion paths,
    // if every combination were built.
    for (int i = 0; i < 20; ++i) many += "/$LIB";
    // Just the upper limit is checked, not which of the combinations are among those returned.
    EXPECT_LE(expandLoaderTokens(many, "/o").size(), 16u);
}
