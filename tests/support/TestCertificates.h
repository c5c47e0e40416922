#pragma once
// Certificates made at test time: a CA, a server certificate it signed for 127.0.0.1, ::1 and
// localhost, and one for the name "wrong.invalid" (for host-name checks), all PEM files.
#include <string>

namespace VL::Test {

struct TestPki {
    std::string caFile, certFile, keyFile, wrongNameCertFile, wrongNameKeyFile;
};

// Writes ca.pem, server-cert.pem, server-key.pem, wrong-cert.pem and wrong-key.pem into
// `folder` (which must exist); throws std::runtime_error when OpenSSL fails.
TestPki makeTestPki(const std::string& folder);

}  // namespace VL::Test
