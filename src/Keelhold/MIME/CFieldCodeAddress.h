#pragma once
// Coder of address fields ("From", "To", "Cc", ...): breaks the line after "," and ":".
#include "Keelhold/MIME/CFieldCodeBase.h"

class CFieldCodeAddress : public CFieldCodeBase {
public:
    bool isDelimiter(unsigned char c) const override { return c == ',' || c == ':'; }
    static std::unique_ptr<CFieldCodeBase> create() { return std::make_unique<CFieldCodeAddress>(); }
};
