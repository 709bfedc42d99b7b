// Validators: each checks the layout of one opcode's body and takes what the
// decoder needs into the opcode's argument record. They never read past the
// payload; a field cut short yields the end-of-data error text.
#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "mongo/op_args.h"

namespace nb::mongo {

base::Status validatorRejected(base::ByteView payload, bool truncated, OpArgs& out);
base::Status validatorOpUpdate(base::ByteView payload, bool truncated, OpArgs& out);
base::Status validatorOpInsert(base::ByteView payload, bool truncated, OpArgs& out);
base::Status validatorOpQuery(base::ByteView payload, bool truncated, OpArgs& out);
base::Status validatorOpGetMore(base::ByteView payload, bool truncated, OpArgs& out);
base::Status validatorOpDelete(base::ByteView payload, bool truncated, OpArgs& out);
base::Status validatorOpKillCursors(base::ByteView payload, bool truncated, OpArgs& out);
base::Status validatorOpDbCommand(base::ByteView payload, bool truncated, OpArgs& out);
base::Status validatorOpMsgReq(base::ByteView payload, bool truncated, OpArgs& out);
base::Status validatorOpReply(base::ByteView payload, bool truncated, OpArgs& out);
base::Status validatorOpDbCommandreply(base::ByteView payload, bool truncated, OpArgs& out);
base::Status validatorOpMsgRsp(base::ByteView payload, bool truncated, OpArgs& out);

}  // namespace nb::mongo
