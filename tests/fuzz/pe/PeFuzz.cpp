// Arbitrary bytes as a PE file: headers, the resource tree, the version
// resource and the Authenticode signature must be read within bounds.
#include "Platform/Authenticode/Authenticode.h"
#include "Platform/Authenticode/Der.h"
#include "Platform/PE/PeImage.h"
#include "Platform/PE/VersionResource.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    VL::Platform::MemoryByteSource source(data, size);
    if (const auto image = VL::Platform::PeImage::parse(source)) {
        if (const auto version = VL::Platform::VersionResource::read(source, *image)) {
            for (const auto& t : version->translations()) (void)version->string(t.language, t.codePage, L"ProductName");
        }
    }
    (void)VL::Platform::VersionResource::parse(data, size);
    (void)VL::Platform::Der::read(data, size);
    (void)VL::Platform::Authenticode::verify(source, nullptr, 1700000000);
    return 0;
}
