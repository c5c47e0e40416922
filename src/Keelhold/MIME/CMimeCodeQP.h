#pragma once
// Quoted-printable content codec. Encoding keeps lines at 76 characters at most (soft breaks,
// placed after the last blank of the line where there is one); decoding copies malformed
// escapes as they stand.
#include "Keelhold/MIME/CMimeCodeBase.h"

#include <memory>

class CMimeCodeQP : public CMimeCodeBase {
public:
    std::size_t getEncodeLength() const override;
    std::size_t getDecodeLength() const override;
    void encode(std::string& out) override;
    void decode(std::string& out) override;

    static std::unique_ptr<CMimeCodeBase> create();

    // The decoder on its own; encoded words reuse it for their "Q" text.
    static void decodeText(std::string_view in, std::string& out);
};
