// Test helper: BSON documents written as extended JSON, read back through
// AppendDocument exactly as captured bytes would be. Used by the digest tests
// only.
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "digest/bson_doc.h"

namespace nb::digest::testing {

// The BSON bytes of an extended-JSON document; fails the test on bad JSON.
inline std::vector<uint8_t> BsonBytes(std::string_view json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  if (b == nullptr) {
    ADD_FAILURE() << "bad test JSON " << json << ": " << err.message;
    return {};
  }
  const uint8_t* data = bson_get_data(b);
  std::vector<uint8_t> bytes(data, data + b->len);
  bson_destroy(b);
  return bytes;
}

// A decoded document that owns its bytes (the elements point into them, so it
// is neither copied nor moved).
class Doc {
 public:
  explicit Doc(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    base::Result<size_t> n = AppendDocument(bytes_, elements_);
    if (!n.ok()) ADD_FAILURE() << "test document does not decode: " << n.error();
  }
  explicit Doc(std::string_view json) : Doc(BsonBytes(json)) {}
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  const Document& elements() const { return elements_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  Document elements_;
};

}  // namespace nb::digest::testing
