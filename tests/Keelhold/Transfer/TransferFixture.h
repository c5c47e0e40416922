#pragma once
// What the exchange tests share: a private agent root (registry values), the log lines of the
// test, requests to a scripted server on 127.0.0.1 and the agent values the transfer reads.
#include "Keelhold/Transfer/Transfer.h"
#include "Platform/Registry/Registry.h"
#include "vlserver/ScriptedServer.h"
#include "support/LogLines.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace VL::Test {

namespace Srv = VL::TestServer;
using VL::Transfer::TransferRequest;

class TransferFixture : public ::testing::Test {
protected:
    static TransferRequest request(const std::string& url, std::int32_t method, const std::string& body = {})
    {
        TransferRequest r;
        r.url = url;
        r.method = method;
        r.connectTimeout = 5;
        r.timeout = 20;
        r.requestBody << body;
        return r;
    }
    // GET or HEAD through receive, PUT or POST through send, as the operations do.
    static std::int32_t exchange(TransferRequest& r)
    {
        VL::Transfer::Transfer transfer;
        const bool upload = r.method == VL::Transfer::MethodPut || r.method == VL::Transfer::MethodPost;
        return upload ? transfer.send(r) : transfer.receive(r);
    }
    static void setAgentValue(const std::wstring& name, const VL::Platform::Registry::Value& value)
    {
        ASSERT_TRUE(VL::Platform::Registry::writeValue(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Velmora Agent",
                                                       name, value));
    }
    static Srv::Answer answer(int status, std::string body = {}, Srv::HeaderList headers = {})
    {
        Srv::Answer a;
        a.status = status;
        a.body = std::move(body);
        a.headers = std::move(headers);
        return a;
    }

    PrivateRoot root;
    LogLines log;
};

}  // namespace VL::Test
