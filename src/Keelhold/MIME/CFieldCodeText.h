#pragma once
// Coder of free-text fields ("Subject", "Comments", "Content-Description"): the whole value is
// one word, so a value with any byte of 0x80 and above becomes encoded words as a whole.
#include "Keelhold/MIME/CFieldCodeBase.h"

class CFieldCodeText : public CFieldCodeBase {
public:
    unsigned char getEnclosingChar() const override { return 255; }
    static std::unique_ptr<CFieldCodeBase> create() { return std::make_unique<CFieldCodeText>(); }
};
