#pragma once
// Coder of fields with parameters ("Content-Type", "Content-Disposition"): breaks the line after
// each ";", so every parameter stands on a line of its own.
#include "Keelhold/MIME/CFieldCodeBase.h"

class CFieldCodeParameter : public CFieldCodeBase {
public:
    bool isDelimiter(unsigned char c) const override { return c == ';'; }
    static std::unique_ptr<CFieldCodeBase> create() { return std::make_unique<CFieldCodeParameter>(); }
};
