/*
 * Sets environment variables, calls the Locations functions and compares the paths they give. The
 * folders come from a root with fixed subpaths unless a variable of their own names them, and the
 * system fact files have separate defaults that the root leaves alone. ScopedEnv objects hold each
 * setting for one scope, so rows and nested blocks depend on where those scopes end.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Locations/Locations.h"
#include "support/TempDir.h"

namespace Loc = VL::Platform::Locations;
using VL::Test::ScopedEnv;

namespace {

// One row: four environment values going in and the four paths that must come out.
struct Case {
    const char* name;
    // nullptr: unset; "": set but empty (counts as unset).
    const char* root;
    const char* registry;
    const char* runtime;
    const char* profiles;
    const char* expectedRoot;
    const char* expectedRegistry;
    const char* expectedRuntime;
    const char* expectedProfiles;
};

}  // namespace

TEST(Locations, DefaultsFollowTheRootAndEachVariableOverridesItsFolder) {
    const std::vector<Case> cases = {
        {"nothing set", nullptr, nullptr, nullptr, nullptr,
         "/", "/var/lib/vlagent/registry", "/run/vlagent", "/home"},
        {"empty values count as unset", "", "", "", "",
         "/", "/var/lib/vlagent/registry", "/run/vlagent", "/home"},
        {"root moves the registry and runtime defaults, not the profiles", "/tmp/agent", nullptr, nullptr, nullptr,
         "/tmp/agent", "/tmp/agent/var/lib/vlagent/registry", "/tmp/agent/run/vlagent", "/home"},
        {"root with a trailing slash", "/tmp/agent/", nullptr, nullptr, nullptr,
         "/tmp/agent/", "/tmp/agent/var/lib/vlagent/registry", "/tmp/agent/run/vlagent", "/home"},
        {"explicit folders win over the root", "/tmp/agent", "/srv/reg", "/srv/run", "/srv/home",
         "/tmp/agent", "/srv/reg", "/srv/run", "/srv/home"},
        {"one override leaves the other defaults", nullptr, nullptr, "/srv/run", nullptr,
         "/", "/var/lib/vlagent/registry", "/srv/run", "/home"},
    };
    // Every row sets or unsets all four variables, so neither the caller's environment nor the row
    // before can decide a result.
    for (const Case& c : cases) {
        ScopedEnv root("VL_ROOT", c.root);
        ScopedEnv registry("VL_REGISTRY_DIR", c.registry);
        ScopedEnv runtime("VL_RUNTIME_DIR", c.runtime);
        ScopedEnv profiles("VL_PROFILES_DIR", c.profiles);
        // Compared as strings because path equality treats "a//b" and "a/b" as equal; a doubled
        // slash after the root "/tmp/agent/" would go unnoticed.
        EXPECT_EQ(Loc::root().string(), c.expectedRoot) << c.name;
        EXPECT_EQ(Loc::registryDir().string(), c.expectedRegistry) << c.name;
        EXPECT_EQ(Loc::runtimeDir().string(), c.expectedRuntime) << c.name;
        EXPECT_EQ(Loc::profilesDir().string(), c.expectedProfiles) << c.name;
    }
}

TEST(Locations, ChangesOfTheEnvironmentShowAtTheNextCall) {
    VL::Test::PrivateRoot privateRoot;
    EXPECT_EQ(Loc::registryDir(), privateRoot.registryDir());
    EXPECT_EQ(Loc::runtimeDir(), privateRoot.runtimeDir());
    {
        // Folders were already asked for above, so a value cached at the first call would fail
        // here.
        ScopedEnv moved("VL_REGISTRY_DIR", "/srv/other");
        EXPECT_EQ(Loc::registryDir().string(), "/srv/other");
    }
    // The override ended with its block, and the private root's folder must be back.
    EXPECT_EQ(Loc::registryDir(), privateRoot.registryDir());
}

TEST(Locations, SystemFactFilesHaveTheirSystemDefaultsAndOverrides) {
    struct FileCase {
        const char* variable;
        // A pointer to the function under test, so one loop covers all three files.
        std::filesystem::path (*location)();
        const char* systemDefault;
    };
    const FileCase cases[] = {
        {"VL_UTMP_FILE", Loc::utmpFile, "/run/utmp"},
        {"VL_LASTLOG_FILE", Loc::lastlogFile, "/var/log/lastlog"},
        {"VL_MACHINE_ID_FILE", Loc::machineIdFile, "/etc/machine-id"},
    };
    for (const FileCase& c : cases) {
        {
            // The files are the system's own, not the agent's: VL_ROOT does not move them.
            ScopedEnv root("VL_ROOT", "/tmp/agent");
            // Unset explicitly, since a value inherited from the machine would hide the default.
            ScopedEnv unset(c.variable, nullptr);
            EXPECT_EQ(c.location().string(), c.systemDefault) << c.variable;
        }
        // Both settings of the inner block have ended here; the variable now names the file itself
        // and is used as it stands.
        ScopedEnv set(c.variable, "/tmp/fixture");
        EXPECT_EQ(c.location().string(), "/tmp/fixture") << c.variable;
    }
}
