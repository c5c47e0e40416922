#pragma once
// Process-wide state of the MIME library: the default charset, the folding switch and the two
// registries (transfer-encoding name -> codec, field name -> field coder). The service writes it
// once at start-up, before its threads run; afterwards it is only read.
#include "Keelhold/MIME/CFieldCodeBase.h"
#include "Keelhold/MIME/CMimeCodeBase.h"

#include <memory>
#include <string>
#include <string_view>

using MimeCodecFactory = std::unique_ptr<CMimeCodeBase> (*)();
using MimeFieldCoderFactory = std::unique_ptr<CFieldCodeBase> (*)();

class CMimeEnvironment {
public:
    static const std::string& getDefaultCharset();
    static void setDefaultCharset(std::string charset);

    // On until configureMimeEnvironment; on means continuation lines are joined on input.
    static bool isAutoFolding();
    static void setAutoFolding(bool on);

    // Replaces any factory of that name (names compared ASCII case-insensitively); a null
    // factory only removes.
    static void registerCoder(std::string_view encodingName, MimeCodecFactory factory);
    static void registerFieldCoder(std::string_view fieldName, MimeFieldCoderFactory factory);

    // The codec of a transfer encoding: an absent or empty name is "7bit", a name without a
    // codec gets the identity codec.
    static std::unique_ptr<CMimeCodeBase> createCoder(std::string_view encodingName);
    // The coder of a field; a name without one gets CFieldCodeBase.
    static std::unique_ptr<CFieldCodeBase> createFieldCoder(std::string_view fieldName);
};

// Fills the registries with the library's codecs and field coders (done on first use of the
// environment as well; calling it again changes nothing).
void registerMimeCoders();
// Start-up setting of the service: folding off, "7bit" and "8bit" kept as identity encodings.
void configureMimeEnvironment();
