/*
 * Turns the names, OIDs and times of X.509 certificates into plain text and numbers.
 * certificateFacts gathers them for one certificate; x500NameText builds each name from its
 * entries, with keyOf choosing the label and quoted protecting the value. Unreadable parts yield
 * empty text or 0 instead of an error.
 */
#include "Platform/Authenticode/X509Text.h"

#include "Platform/Text/Utf.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <ctime>

namespace VL::Platform {

namespace {

// An attribute type without a short label is shown by number, as in OID.2.5.4.97, so it stays
// identifiable.
std::wstring keyOf(const ASN1_OBJECT* object)
{
    switch (OBJ_obj2nid(object)) {
    case NID_commonName: return L"CN";
    case NID_organizationName: return L"O";
    case NID_organizationalUnitName: return L"OU";
    case NID_localityName: return L"L";
    case NID_stateOrProvinceName: return L"S";
    case NID_countryName: return L"C";
    case NID_pkcs9_emailAddress: return L"E";
    case NID_streetAddress: return L"STREET";
    case NID_title: return L"T";
    case NID_givenName: return L"G";
    case NID_initials: return L"I";
    case NID_surname: return L"SN";
    case NID_domainComponent: return L"DC";
    case NID_serialNumber: return L"SERIALNUMBER";
    case NID_postalCode: return L"PostalCode";
    case NID_description: return L"Description";
    default: break;
    }
    const std::string oid = oidText(object);
    return oid.empty() ? std::wstring(L"OID") : L"OID." + Text::fromUtf8(oid);
}

// Quotes keep a separator inside a value from looking like the start of the next part: A, "B"
// becomes "A, ""B""". The empty case is handled first because front() and back() need at least one
// character.
std::wstring quoted(const std::wstring& value)
{
    bool quote = value.empty() ? false
                               : (value.front() == L' ' || value.back() == L' ' ||
                                  value.find_first_of(L",+=\"\n<>#;") != std::wstring::npos);
    if (!quote) return value;
    std::wstring out = L"\"";
    for (wchar_t c : value) {
        if (c == L'"') out.push_back(L'"');
        out.push_back(c);
    }
    out.push_back(L'"');
    return out;
}

}  // namespace

std::wstring x500NameText(const X509_NAME* name)
{
    std::wstring text;
    if (!name) return text;
    const int count = X509_NAME_entry_count(name);
    // Set numbers start at 0, so -1 matches none. Entries with the same number form one
    // multi-valued part: sets 0, 1, 1 give C=US, O=Org + CN=Name.
    int previousSet = -1;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (!entry) continue;
        const int set = X509_NAME_ENTRY_set(entry);
        if (!text.empty()) text += set == previousSet ? L" + " : L", ";
        previousSet = set;
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        std::wstring value;
        // A value that cannot be converted stays empty, but its key is still written.
        if (length >= 0 && utf8) value = Text::fromUtf8(std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length)));
        OPENSSL_free(utf8);
        text += keyOf(X509_NAME_ENTRY_get_object(entry)) + L"=" + quoted(value);
    }
    return text;
}

std::string oidText(const ASN1_OBJECT* object)
{
    char text[128] = {};
    // The final 1 forces the dotted form; otherwise known OIDs would come back as names and
    // comparisons with numeric constants would fail. The return value is the full length needed,
    // so 128 or more means the text was cut.
    const int n = OBJ_obj2txt(text, sizeof text, object, 1);
    return n > 0 && n < static_cast<int>(sizeof text) ? std::string(text) : std::string();
}

std::int64_t asn1TimeToUnix(const ASN1_TIME* time)
{
    std::tm parts{};
    // The null check matters: ASN1_TIME_to_tm would take a null time as the current time. A result
    // of 0 can therefore mean failure as well as 1970.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return 0;
    // The parts are in UTC; mktime would shift them by the local time zone.
    return static_cast<std::int64_t>(::timegm(&parts));
}

CertificateFacts certificateFacts(X509* certificate)
{
    CertificateFacts facts;
    if (!certificate) return facts;
    facts.subject = x500NameText(X509_get_subject_name(certificate));
    facts.issuer = x500NameText(X509_get_issuer_name(certificate));
    facts.notBefore = asn1TimeToUnix(X509_get0_notBefore(certificate));
    facts.notAfter = asn1TimeToUnix(X509_get0_notAfter(certificate));
    return facts;
}

}  // namespace VL::Platform
