#pragma once
// The root part of a message.
#include "Keelhold/MIME/CMimeBody.h"

class CMimeMessage : public CMimeBody {
public:
    ~CMimeMessage() override { clear(); }
};
