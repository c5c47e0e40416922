#pragma once
// The process-wide record is built once per process and keeps the install folder the registry
// named then (its stores are bound to those files for good). So all tests of this program share
// one private agent root, made on first use and removed at exit after the record is gone; each
// test starts from an empty data folder and a fresh registry that names the same install folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"
#include "support/TempDir.h"

namespace VL::Test {

class ProcessAgentRoot {
public:
    // Built before the record's first use, so it is destroyed after the record.
    static ProcessAgentRoot& instance()
    {
        static ProcessAgentRoot root;
        return root;
    }

    const std::filesystem::path& path() const { return _root.path(); }
    const std::filesystem::path& install() const { return _install; }

    // Call with the stores closed: removes the databases (and whatever a test put beside them),
    // keeps the data folder, renews the registry and names the install folder in it again.
    void reset()
    {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(_install / "vl_data", ec)) {
            std::filesystem::remove_all(entry.path(), ec);
        }
        std::filesystem::remove_all(_root.registryDir(), ec);
        namespace Reg = VL::Platform::Registry;
        ASSERT_TRUE(Reg::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey, L"Application Path",
                                    Reg::Value::string(_install.wstring())));
    }

private:
    ProcessAgentRoot() : _install(_root.path() / "agent") { std::filesystem::create_directories(_install); }

    PrivateRoot _root;
    std::filesystem::path _install;
};

}  // namespace VL::Test
