#pragma once
// Certificate names as the system's certificate tools print them:
// "C=US, S=State, L=City, O=Org, CN=Name" in the certificate's order, a
// value in double quotes (inner quotes doubled) when it holds a separator,
// multi-valued parts joined with " + ".

#include "Platform/Authenticode/Authenticode.h"

#include <openssl/x509.h>

#include <string>

namespace VL::Platform {

std::wstring x500NameText(const X509_NAME* name);
CertificateFacts certificateFacts(X509* certificate);
std::int64_t asn1TimeToUnix(const ASN1_TIME* time);
// Dotted numeric form of an OID; empty when it does not fit.
std::string oidText(const ASN1_OBJECT* object);

}  // namespace VL::Platform
