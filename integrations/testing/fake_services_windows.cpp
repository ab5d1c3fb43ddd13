// The Windows side of the fake services helper. A Windows test executable
// (run under Wine by scripts/windows-check) cannot start the Linux server
// itself: ctest's fixture starts it on the host and names its address file
// in INTEGRATIONS_FAKE_SERVICES.
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <sstream>

#include "integrations/testing/fake_services.hpp"

namespace integrations::testing::internal {

// Always fails, because on this platform the server has to be started outside the tests. The
// message says how to supply its address instead.
std::expected<std::string, std::string> start_fake_services() {
  return std::unexpected(std::string(
      "INTEGRATIONS_FAKE_SERVICES is not set: on Windows the fake services cannot be started by the "
      "tests; start fake_services.py and name its address file in that variable"));
}

// Reads the PEM file, decodes it to DER and adds it to the current user's Root store, so the
// system's certificate checks accept the fake services. The options come back unchanged.
std::expected<net::TransportOptions, std::string> trust_authority(net::TransportOptions options,
                                                                 const std::string& ca_file) {
  std::ifstream in(ca_file, std::ios::binary);
  if (!in) return std::unexpected("cannot read the fake services' authority " + ca_file);
  std::ostringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  DWORD size = 0;
  // This first call passes a null buffer and only asks for the decoded size. A failure means the
  // text holds no base64 block with a header.
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                            &size, nullptr, nullptr)) {
    return std::unexpected("the authority " + ca_file + " is not a PEM certificate");
  }
  std::string der(size, '\0');
  // The second call fills the buffer sized by the first and sets size to the bytes written, which
  // is the length added below.
  CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                       reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) return std::unexpected(std::string("cannot open the user's root certificate store"));
  const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                      reinterpret_cast<const BYTE*>(der.data()), size,
                                                      CERT_STORE_ADD_USE_EXISTING, nullptr);
  // The store is closed before the result is checked, so the handle is released on both paths.
  CertCloseStore(store, 0);
  if (!added) return std::unexpected("cannot add " + ca_file + " to the user's root certificate store");
  return options;
}

// No proxy variables are adjusted on this platform.
void keep_loopback_off_proxies() {}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace integrations::testing::internal
