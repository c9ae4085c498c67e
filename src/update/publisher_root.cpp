// The root certificate of the publisher's code-signing certificates, fixed in
// the build. A release build puts the publisher's own root here; this one's
// key was never kept, so that a build without it accepts no package.
#include "update/signer.hpp"

namespace qh::update {

const char* const PUBLISHER_ROOT_PEM = R"(-----BEGIN CERTIFICATE-----
MIIB9zCCAZ2gAwIBAgIUZzyF6AReTGmB6+lWjNKxxmTQiUAwCgYIKoZIzj0EAwIw
STELMAkGA1UEBhMCRlIxEzARBgNVBAoMClF1aWxsaGF2ZW4xJTAjBgNVBAMMHFF1
aWxsaGF2ZW4gQ29kZSBTaWduaW5nIFJvb3QwHhcNMjYxMjE3MjEwNzMwWhcNNDYx
MjEyMjEwNzMwWjBJMQswCQYDVQQGEwJGUjETMBEGA1UECgwKUXVpbGxoYXZlbjEl
MCMGA1UEAwwcUXVpbGxoYXZlbiBDb2RlIFNpZ25pbmcgUm9vdDBZMBMGByqGSM49
AgEGCCqGSM49AwEHA0IABEutWzYcEkDT2cjui50GOjJGl0BTC4kbXYIWeCVCU1S/
3nzm0HcwOAEmVafxucmZYpbEa/O41X7aOQYLwqDZCXujYzBhMB0GA1UdDgQWBBQy
XSc3zF+EJ0rSZ95LzGQvvoWykTAfBgNVHSMEGDAWgBQyXSc3zF+EJ0rSZ95LzGQv
voWykTAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIBBjAKBggqhkjOPQQD
AgNIADBFAiEAlF7vb86vXb/UetDCbHQ1gj0R2Fgd9oqQeJV49XOqQjECIBt+SkuN
zxwyVxYQ9qWRJx0nRtgv5NmQ5xns0lIDhRRF
-----END CERTIFICATE-----
)";

}  // namespace qh::update
