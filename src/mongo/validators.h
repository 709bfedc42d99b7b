// Validators: each checks the layout of one opcode's body and takes what the
// decoder needs into the opcode's argument record. They never read past the
// payload; a field cut short yields the end-of-data error text.
#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "mongo/op_args.h"

namespace nb::mongo {

base::Result<OpArgs> validatorRejected(base::ByteView payload, bool truncated);
base::Result<OpArgs> validatorOpUpdate(base::ByteView payload, bool truncated);
base::Result<OpArgs> validatorOpInsert(base::ByteView payload, bool truncated);
base::Result<OpArgs> validatorOpQuery(base::ByteView payload, bool truncated);
base::Result<OpArgs> validatorOpGetMore(base::ByteView payload, bool truncated);
base::Result<OpArgs> validatorOpDelete(base::ByteView payload, bool truncated);
base::Result<OpArgs> validatorOpKillCursors(base::ByteView payload, bool truncated);
base::Result<OpArgs> validatorOpDbCommand(base::ByteView payload, bool truncated);
base::Result<OpArgs> validatorOpMsgReq(base::ByteView payload, bool truncated);
base::Result<OpArgs> validatorOpReply(base::ByteView payload, bool truncated);
base::Result<OpArgs> validatorOpDbCommandreply(base::ByteView payload, bool truncated);
base::Result<OpArgs> validatorOpMsgRsp(base::ByteView payload, bool truncated);

}  // namespace nb::mongo
