// Files kept on branches: the contents and upload answers of both branch
// clients (which must read alike), the Base64 of a stored file, the Base64
// decoder on the raw input, and the raw download address of a product id.
#include <algorithm>

#include "fuzz_support.hpp"
#include "integrations/core/base64.hpp"
#include "integrations/github/avatar_branch_client.hpp"
#include "integrations/github/internal/branch_documents.hpp"
#include "integrations/github/product_images_branch_client.hpp"

namespace avatars = integrations::github::avatar_branch_client;
namespace images = integrations::github::product_images_branch_client;
namespace documents = integrations::github::branch_documents;
namespace base64 = integrations::core::base64;

namespace {

// The strict decoder accepts exactly one text per byte string: the encoder's.
void check_base64(std::string_view text) {
  const auto decoded = base64::decode(text);
  if (decoded) {
    FUZZ_CHECK(base64::encode(*decoded) == text);
  } else {
    FUZZ_CHECK(!decoded.error().empty());
  }
}

// The address lies in the images folder of the product-images branch.
void check_raw_url(std::string_view product_id) {
  const std::string url = images::build_raw_url(product_id);
  const std::string prefix = "https://" + std::string(images::RAW_CONTENT_HOST) + "/" +
                             std::string(images::REPOSITORY_OWNER) + "/" +
                             std::string(images::REPOSITORY_NAME) + "/" +
                             std::string(images::BRANCH) + "/images/";
  FUZZ_CHECK(url.starts_with(prefix) && url.ends_with(".jpg"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = integrations::fuzz::text_of(data, size);

  if (const auto document = integrations::fuzz::document_of(text)) {
    const auto contents = documents::parse_contents_response(*document);
    FUZZ_CHECK(avatars::parse_contents_response(*document) == contents);
    FUZZ_CHECK(images::parse_contents_response(*document) == contents);
    if (contents) {
      // GitHub breaks the Base64 into lines; the consumer removes every LF.
      std::string joined = contents->content;
      std::erase(joined, '\n');
      check_base64(joined);
    }
    const auto upload = documents::parse_upload_response(*document);
    FUZZ_CHECK(avatars::parse_upload_response(*document) == upload);
    FUZZ_CHECK(images::parse_upload_response(*document) == upload);
  }

  check_base64(text);
  const auto decoded = base64::decode(base64::encode(text));
  FUZZ_CHECK(decoded.has_value() && *decoded == text);
  check_raw_url(text);
  return 0;
}
