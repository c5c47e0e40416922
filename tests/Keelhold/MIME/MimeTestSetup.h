#pragma once
// The MIME environment the service runs with: default charset UTF-8, folding off.
#include "Keelhold/MIME/CMimeEnvironment.h"

#include <gtest/gtest.h>

class MimeServiceEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        CMimeEnvironment::setDefaultCharset("UTF-8");
        configureMimeEnvironment();
    }
};
