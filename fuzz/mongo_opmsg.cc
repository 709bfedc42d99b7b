// Fuzzes OP_MSG section merging and both OP_MSG validators.
#include <cstddef>
#include <cstdint>

#include "mongo/bson_read.h"
#include "mongo/validators.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nb::base::ByteView in(data, size);
  nb::digest::Document merged;
  size_t body = 0;
  // A successful merge must leave the body offset inside the input; an offset at or past its end
  // stops the run.
  if (nb::mongo::OpMsgElements(in, merged, body).ok() && body >= size) __builtin_trap();
  nb::mongo::OpArgs req;
  if (nb::mongo::validatorOpMsgReq(in, false, req).ok()) {
    // Rendering is exercised only when the request validator yields an OpQuery that carries a
    // renderer.
    if (auto* q = std::get_if<nb::mongo::OpQuery>(&req); q != nullptr && q->renderer)
      (void)q->renderer->String();
  }
  nb::mongo::OpArgs rsp;
  // The response validator has to accept every input.
  if (!nb::mongo::validatorOpMsgRsp(in, false, rsp).ok()) __builtin_trap();  // never fail
  return 0;
}
