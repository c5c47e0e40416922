#pragma once
// A private registry folder holding the value passphrase, so fuzzing reads no machine's secret
// and builds real passwords. Set up once per fuzzing process; the folder is removed at exit.
#include "Keelhold/Transfer/EncryptedValue.h"
#include "Platform/Registry/Registry.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline constexpr const wchar_t* kFuzzPassphrase = L"qz4871#lop&vandal";
inline constexpr const wchar_t* kFuzzMachineUuid = L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
inline constexpr const wchar_t* kFuzzUserUuid = L"11111111-2222-3333-4444-555555555555";

inline void setUpFuzzSecrets()
{
    // Never destroyed: the exit handler below runs after static destructors.
    static const std::string* folder = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "vl-fuzz-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        ::setenv("VL_REGISTRY_DIR", templ.c_str(), 1);
        namespace Registry = VL::Platform::Registry;
        if (!Registry::createKey(VL::Transfer::kSecretsRegistryKey, Registry::KeyAccess::RootOnly) ||
            !Registry::writeValue(VL::Transfer::kSecretsRegistryKey, VL::Transfer::kValuePassphraseName,
                                  Registry::Value::string(kFuzzPassphrase)))
            std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*folder, ec);
        });
        return new std::string(templ);
    }();
}
