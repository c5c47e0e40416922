#pragma once
// Whether an image is a file of this product: signed by the maker's
// code-signing certificate with a trusted signature, of at least this
// build's version and named as this product in its version resource.
// Hashes that passed are remembered for the life of the service.
//
// The maker's certificate subject is a setting: the registry value
// "MakerCertificateSubject" of the agent key, else the subject the build
// supplies (VL_MAKER_CERTIFICATE_SUBJECT), in the fixed form the signer
// check gives ("C=..., S=..., L=..., O=..., OU=, CN=...").

#include "Keelhold/ProcessEvaluator/ProcessInfo.h"

#include <cstdint>
#include <string>

namespace VL::ProcessEvaluator {

constexpr std::uint16_t CV_MAJOR_VERSION = 2;
constexpr std::uint16_t CV_MINOR_VERSION = 0;
constexpr const char* CV_REVISION_SZ = "0";
constexpr std::uint16_t CV_BUILD_NUM = 1219;
constexpr const wchar_t* ProductName = L"Corvane Velmora";
constexpr const wchar_t* MakerSubjectValue = L"MakerCertificateSubject";

// The version and name are read from imageFd when it is open (the file the
// hash and the signer came from), else from info.path.
bool isProductHash(const ProcessInfo& info, int imageFd = -1);
bool isMakerCertificateSubject(const std::wstring& subject);
bool isProductName(const std::wstring& name);
std::wstring makerCertificateSubject();

}  // namespace VL::ProcessEvaluator
